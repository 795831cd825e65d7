// Compiled as C++17 by cxx17.py, which expects one error line: that the
// header needs C++20. ADDON_MANAGER_PART names the header to include.
#include ADDON_MANAGER_PART

int
main ()
{
  return 0;
}
