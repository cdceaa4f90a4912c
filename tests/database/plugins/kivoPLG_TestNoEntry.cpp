// A module without the registration entry.
extern "C" int test_no_entry()
{
    return 1;
}
