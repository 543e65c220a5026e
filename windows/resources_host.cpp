// Carries the program's Windows resources (vellumo.rc) so the cross-build can check them under Wine.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return 0; }
