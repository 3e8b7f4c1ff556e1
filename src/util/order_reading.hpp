#pragma once
// An order entry as the commands that read the page's orders back take it: the timeline, the
// milestone strip, the share text and the usage report read a few dozen members of an entry,
// while the page sends the whole entry, whose details may hold a million values. What they read
// is kept; the rest is let go as the call's arguments are read, before the call waits its turn.
#include "util/json.hpp"

namespace velk {

// The members of one order entry ({order, details, view}, or a bare order) that those commands
// read, at the same places: texts and numbers as they are (a container where a text is read
// becomes an empty one of its kind), gate lists with each gate's "gate" and "isBlocker" only,
// and at most kMaxOptionCodes decoded options. A value that is no object stays as it is when it
// is a scalar and becomes an empty container otherwise.
Json order_entry_reading(const Json& entry);
// order_entry_reading of every order a list argument holds: each element of an array, each
// member's value of an object, or the value itself as one order.
Json order_list_reading(const Json& orders);

}  // namespace velk
