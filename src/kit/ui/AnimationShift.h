#pragma once
// Holding Shift slows the interface's animations down, so they can be watched.
#include <functional>

namespace plenar {

// Whether Shift is held at this moment.
bool animationShiftKeyDown();

// Replaces the keyboard query (tests); an empty function restores the real one.
void setAnimationShiftKeyQuery(std::function<bool()> query);

} // namespace plenar
