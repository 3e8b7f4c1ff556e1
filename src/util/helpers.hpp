#pragma once
// The small helpers in one include: snapshot diff, orderings, label tables and gates, and the
// install identifiers with their Base32 text.
#include "util/diff.hpp"
#include "util/encoding.hpp"
#include "util/gates.hpp"
#include "util/history_labels.hpp"
#include "util/install_ids.hpp"
#include "util/orderings.hpp"
