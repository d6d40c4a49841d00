// Linked into the sanitizer build only.  A finding must end the run by
// SIGABRT, which no test can mistake for the program's own exit status 1.
extern "C" const char *__asan_default_options(void) {
  return "abort_on_error=1:detect_leaks=1:check_initialization_order=1:"
         "detect_stack_use_after_return=1:strict_string_checks=1";
}

extern "C" const char *__ubsan_default_options(void) {
  return "abort_on_error=1:halt_on_error=1:print_stacktrace=1";
}
