#pragma once
// The pure order helpers in one include: snapshot diff, orderings, label tables and gates.
#include "util/diff.hpp"
#include "util/gates.hpp"
#include "util/history_labels.hpp"
#include "util/orderings.hpp"
