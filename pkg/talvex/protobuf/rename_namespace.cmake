# Moves the C++ code generated from a schema file into another namespace, leaving the
# registered full names (the strings inside the embedded descriptor) untouched.
#   cmake -DFROM=signal -DTO=signalgroups -DSTEM=<gen>/signalpb/Groups -P rename_namespace.cmake
foreach(f IN ITEMS "${STEM}.pb.h" "${STEM}.pb.cc")
  file(READ "${f}" text)
  string(REPLACE "namespace ${FROM} {" "namespace ${TO} {" text "${text}")
  string(REPLACE "}  // namespace ${FROM}\n" "}  // namespace ${TO}\n" text "${text}")
  string(REPLACE "::${FROM}::" "::${TO}::" text "${text}")
  string(REGEX MATCH "(^|[^:A-Za-z0-9_])${FROM}::" leftover "${text}")
  if(leftover)
    message(FATAL_ERROR "${f}: unqualified ${FROM}:: left after the namespace rename")
  endif()
  file(WRITE "${f}" "${text}")
endforeach()
