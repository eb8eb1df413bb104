// -U of several devices (-d with a list, or --all): the devices are found once, then each is
// updated by a child run of this program for that device alone, several at a time; modules
// behind one router take turns, as they share its link. On a terminal one status line per
// device is redrawn in place; otherwise every line of a child's output is shown behind its
// serial number. A table of the results ends the run.
#pragma once

#include <string>

class CLI_Display;
class JsonReport;
class Updater;
struct Parameters;

// The run's exit status: 0 only when every device was updated. store_option: the -i folder as
// given (empty: none), handed on to the children.
int UpdateMany(CLI_Display& display, JsonReport* json, Updater& updater, const Parameters& params,
               const std::string& store_option);
