#!/bin/sh
# fatbinary as clang calls it: rewrites the image option clang passes,
# --image=profile=sm_N,file=F (or compute_N for PTX), into the form CUDA 13's fatbinary takes,
# --image3=kind=elf,sm=N,file=F (or kind=ptx), and runs the real one beside this script.
real="$(dirname "$0")/fatbinary.real"
for argument do
  shift
  case $argument in
  --image=profile=sm_*,file=*)
    rest=${argument#--image=profile=sm_}
    argument="--image3=kind=elf,sm=${rest%%,file=*},file=${rest#*,file=}"
    ;;
  --image=profile=compute_*,file=*)
    rest=${argument#--image=profile=compute_}
    argument="--image3=kind=ptx,sm=${rest%%,file=*},file=${rest#*,file=}"
    ;;
  esac
  set -- "$@" "$argument"
done
exec "$real" "$@"
