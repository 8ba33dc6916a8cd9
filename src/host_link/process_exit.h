// Ending the process.
#pragma once

namespace trelmo {

// Exits at once with `status`, from any thread: no static destructors, no joins, queued
// work abandoned. Every event line is written unbuffered, so nothing is left to flush.
[[noreturn]] void exitProcess(int status);

}  // namespace trelmo
