// Prints the libFuzzer dictionary of host command lines: the JSON tokens of
// dict/command_line.dict (the file named by the first argument), then every command name
// and field key from the bridge's command table, so the dictionary follows the table.
#include <fstream>
#include <iostream>
#include <sstream>

#include "app/bridge_commands.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: command_dictionary TOKENS.dict\n";
    return 2;
  }
  std::ifstream tokens(argv[1]);
  if (!tokens) {
    std::cerr << "command_dictionary: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::ostringstream out;
  out << tokens.rdbuf();
  out << "# Command names and field keys, from the command table.\n"
      << trelmo::commandDictionary(trelmo::bridgeCommands());
  std::cout << out.str();
  return std::cout.good() ? 0 : 1;
}
