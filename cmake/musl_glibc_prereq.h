// Included first in every C++ unit of the musl build: Debian's libstdc++
// headers test glibc's version, which musl does not define.
#pragma once
#define __GLIBC_PREREQ(maj, min) 0
