// Placement: the scanned entries put in time order where one-by-one insertion would.
#pragma once

namespace maildir {

// How much of the table stands in order: entries[0, placed) are placed; the rest, added
// since, wait for place_messages.
struct Placement {
    int placed = 0;
};

extern Placement placement;

// Moves the waiting entries to where inserting them one by one, in the order they were
// added, would have put them: by modification time, and among equal times before the
// first equal entry that a binary search over the table then held probes. Costs
// n log n; never fails (without memory for its work it falls back to those insertions).
// Then lays the entries out in table order (lay_out_in_order).
void place_messages();

}  // namespace maildir
