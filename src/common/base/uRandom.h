#pragma once

namespace dorv {

// The process's pseudo-random generator, shared by every thread.

// Seeds the generator from the clock.
void Randomize();
// A number in 0 .. pRange - 1, uniformly; 0 when pRange <= 0.
int Random(int pRange);
// A number from pFrom (included) to pTo (excluded); pFrom when the range is empty.
int RandomRange(int pFrom, int pTo);

}  // namespace dorv
