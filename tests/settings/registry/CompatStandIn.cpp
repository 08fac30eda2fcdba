// Stands in for the system compatibility module of the same file name: the registry load only asks
// whether a module of that name is loaded.
extern "C" __declspec(dllexport) void QkCompatStandIn() {}
