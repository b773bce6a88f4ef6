// The fennox program.
#include <string>
#include <vector>

#include "program.h"

int main()
{
    std::vector<std::string> arguments = arguments_from_command_line(GetCommandLineW());
    // These pointers lead into the strings of arguments, which must therefore stay alive and
    // unresized while fennox_main runs.
    std::vector<char *> words;
    for (std::string &argument : arguments)
        words.push_back(argument.data());
    words.push_back(nullptr);
    return fennox_main(static_cast<int>(arguments.size()), words.data());
}
