// dovrad entry point: the supervisor, which forks the service.
#include "core/supervisor.h"

int main(int argc, char **argv)
{
    supervisor_main(argc, argv);
}
