// A plug-in whose entry registers nothing.
extern "C" int dynobj_register()
{
    return 0;
}
