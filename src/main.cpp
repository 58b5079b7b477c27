// Brevion: the program's start lives in the application layer.
#include "app/ApplicationMain.h"

int main(int argc, char **argv)
{
    return brevionMain(argc, argv);
}
