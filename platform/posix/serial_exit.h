// Internal to the POSIX half: a process that ends with serial ports still
// open gives their settings back first, as closing them would.
#pragma once

namespace platposix {

// Gives every open port the settings it had before it was opened and lifts
// its exclusive mark; the ports stay open.
void serialGiveBackAll();

}  // namespace platposix
