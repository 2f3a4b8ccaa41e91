// What the C++ run time calls when it must end the program: here, abort at once.
//
// The run time's own handler names the uncaught exception on stderr first, and for that
// links its whole name demangler, about 45 KB of the 32-bit program. The reporter has no
// console and catches nothing, so that text would reach no one, and its handler, too,
// ends in abort. A definition here keeps the run time's, and the demangler, out of the
// program.
#include <cstdlib>

namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx
