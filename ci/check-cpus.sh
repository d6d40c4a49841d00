#!/bin/sh
# The binaries users get on emulated x86-64 processors (`make check-cpus`):
# under qemu-user, as each model in CPU_MODELS, the kernel each setting of
# SEPMASK_KERNEL gives must be the best the model allows up to it, and the
# kernel and property tests must pass on the kernel it chooses.  Every level
# below runs natively in `make check`; what emulation adds is the choice,
# and that no instruction the model lacks is reached.
set -eu
cd "$(dirname "$0")/.."
MAKE=${MAKE:-make}
# x86-64 with SSE4 and no AVX, AVX2 without AVX-512, and qemu's default (its
# "max" model, AVX2 in qemu 7.2).
CPU_MODELS=${CPU_MODELS:-Nehalem Haswell default}

ci/install-missing.sh check-cpus
$MAKE sepmask sepmask-musl

for model in $CPU_MODELS; do
  case $model in
  default) cpu= ;;
  # The Haswell features TCG cannot emulate are turned off, or qemu warns
  # about them on the program's stderr.
  Haswell) cpu="-cpu Haswell-noTSX,pcid=off,x2apic=off,tsc-deadline=off,invpcid=off" ;;
  *) cpu="-cpu $model" ;;
  esac
  echo "check-cpus: $model"
  ci/pytest.sh -m kernels --emulator="qemu-x86_64 $cpu" \
    --sepmask=glibc:./sepmask --sepmask=musl:./sepmask-musl
done
