// A float comparison built with x87 arithmetic: the static check must refuse the DLL it makes.
extern "C" __declspec(dllexport) int __cdecl fixture_less(float a, float b) {
    return a < b ? 1 : 0;
}
