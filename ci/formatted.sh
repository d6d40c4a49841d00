#!/bin/sh
# The C and C++ sources kept in clang-format's style, one a line.
cd "$(dirname "$0")/.." && ls sepmask.cpp tests/*.cpp tests/*.c fuzz/*.cpp bench/*.c
