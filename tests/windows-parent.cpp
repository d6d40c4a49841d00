// A Windows parent for the tests under wine: opens FILE as a Windows program
// would, gives it to PROGRAM as standard output and returns PROGRAM's exit
// status.  A POSIX parent cannot make these handles.
//
//   windows-parent MODE FILE PROGRAM [ARG...]
//
//   read-write          CreateFile for reading and writing, at its start
//   at-end              for writing, moved to the end (cmd.exe's >>)
//   append-data         FILE_APPEND_DATA without FILE_WRITE_DATA (Go's and
//                       Rust's O_APPEND)
//   one-handle          read-write, as standard input and output both
//   one-handle-at-end   the same, moved to the end
//   runtime-read-write  _open(_O_RDWR) as descriptor 1, then _spawnv
//   runtime-append      _open(_O_APPEND), then _spawnv, which tells the
//                       child's C runtime to append
//   keys-console        read-write, with standard input a console whose ^C
//                       is a key, not a Ctrl+C event: wine's console on a
//                       terminal then ends its input there
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

static int usage(void) {
  fprintf(stderr, "usage: windows-parent MODE FILE PROGRAM [ARG...]\n");
  return 125;
}

static int runtime(const char *mode, const char *file, char **argv) {
  int flags = _O_BINARY;
  if (strcmp(mode, "runtime-read-write") == 0)
    flags |= _O_RDWR;
  else if (strcmp(mode, "runtime-append") == 0)
    flags |= _O_WRONLY | _O_APPEND;
  else
    return usage();
  int fd = _open(file, flags);
  if (fd < 0 || _dup2(fd, 1) != 0) {
    perror(file);
    return 125;
  }
  _close(fd);
  // The C runtime joins the words with blanks as they are, so each is quoted
  // here, as below: a path may hold a blank.
  static char quoted[64][4096];
  const char *words[65] = {};
  for (int i = 0; argv[i]; i++) {
    if (i == 64 || strpbrk(argv[i], "\"") ||
        strlen(argv[i]) + 3 > sizeof quoted[i])
      return usage();
    snprintf(quoted[i], sizeof quoted[i], "\"%s\"", argv[i]);
    words[i] = quoted[i];
  }
  intptr_t status = _spawnv(_P_WAIT, argv[0], words);
  if (status < 0) {
    perror(argv[0]);
    return 125;
  }
  return (int)status;
}

int main(int argc, char **argv) {
  if (argc < 4)
    return usage();
  const char *mode = argv[1], *file = argv[2];
  if (strncmp(mode, "runtime-", 8) == 0)
    return runtime(mode, file, argv + 3);

  const bool one_handle = strncmp(mode, "one-handle", 10) == 0;
  const bool at_end =
      strcmp(mode, "at-end") == 0 || strcmp(mode, "one-handle-at-end") == 0;
  DWORD access = GENERIC_READ | GENERIC_WRITE;
  if (strcmp(mode, "at-end") == 0)
    access = GENERIC_WRITE;
  else if (strcmp(mode, "append-data") == 0)
    access = FILE_APPEND_DATA | SYNCHRONIZE;
  else if (strcmp(mode, "keys-console") == 0) {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD console_mode;
    if (!GetConsoleMode(in, &console_mode) ||
        !SetConsoleMode(in, console_mode & ~ENABLE_PROCESSED_INPUT)) {
      fprintf(stderr, "windows-parent: console: error %lu\n", GetLastError());
      return 125;
    }
  } else if (strcmp(mode, "read-write") != 0 &&
             strcmp(mode, "one-handle") != 0 &&
             strcmp(mode, "one-handle-at-end") != 0)
    return usage();
  SECURITY_ATTRIBUTES inherited = {};
  inherited.nLength = sizeof inherited;
  inherited.bInheritHandle = TRUE;
  HANDLE h = CreateFileA(
      file, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      &inherited, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  LARGE_INTEGER zero = {};
  if (h == INVALID_HANDLE_VALUE ||
      (at_end && !SetFilePointerEx(h, zero, nullptr, FILE_END))) {
    fprintf(stderr, "windows-parent: %s: error %lu\n", file, GetLastError());
    return 125;
  }

  // Quoted words, as the tests' arguments hold no quote or backslash.
  char line[32768] = "";
  for (char **arg = argv + 3; *arg; arg++) {
    if (strpbrk(*arg, "\"\\") && arg != argv + 3)
      return usage();
    if (strlen(line) + strlen(*arg) + 4 > sizeof line)
      return usage();
    strcat(line, "\"");
    strcat(line, *arg);
    strcat(line, arg[1] ? "\" " : "\"");
  }
  STARTUPINFOA start = {};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = one_handle ? h : GetStdHandle(STD_INPUT_HANDLE);
  start.hStdOutput = h;
  start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child;
  DWORD status;
  if (!CreateProcessA(argv[3], line, nullptr, nullptr, TRUE, 0, nullptr,
                      nullptr, &start, &child) ||
      WaitForSingleObject(child.hProcess, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(child.hProcess, &status)) {
    fprintf(stderr, "windows-parent: %s: error %lu\n", argv[3], GetLastError());
    return 125;
  }
  return (int)status;
}
