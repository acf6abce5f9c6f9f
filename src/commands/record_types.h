#pragma once
// The records of the page interface whose owners sit above the command layer's seam: the model
// record, the history entry and the timed segment. Their field tables describe them into the
// page interface's types, so their fields are spelt once.
namespace vorsaline::commands {

// Adds them, once however often it is called. Start-up calls it before the first command is
// registered, the metadata exporter before it writes.
void add_record_types();

}  // namespace vorsaline::commands
