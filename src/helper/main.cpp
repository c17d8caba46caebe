/*
 * Passes the whole argument list, program name included, to Event_Run and exits with its result.
 */
#include "helper/Prismel.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    return Prismel::App::Event_Run(std::vector<std::string>(argv, argv + argc));
}
