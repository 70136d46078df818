// Seams for tests: making one step of writing the sets file fail as the
// system would, which root (who runs the tests) cannot provoke with modes.
#pragma once

#include <functional>

namespace kestrune::detail {

enum class WriteStep {
    ReadOld,   // reading the old file to append to it
    Create,    // creating the new file beside the old one
    Write,     // writing its content (fails after half of it)
    Sync,      // flushing it to disk
    Rename,    // putting it in the old one's place
    Backup,    // keeping the file it replaces as the backup
};

// `fault` returns an errno value to make that step fail, 0 to let it run.
// An empty function removes the seam.
void setWriteFaultForTests(std::function<int(WriteStep)> fault);

} // namespace kestrune::detail
