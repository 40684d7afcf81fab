# DebianCompress.cmake - run by CPack on the installed tree before it is
# packed: gzips the manual pages and the change log as Debian packages carry
# them (gzip -9 -n, so the same tree gives the same bytes).
file(GLOB_RECURSE hfn_docs LIST_DIRECTORIES false
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/man*/*"
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/doc/*/changelog")
foreach(doc IN LISTS hfn_docs)
  if(NOT doc MATCHES "\\.gz$")
    execute_process(COMMAND gzip -9 -n -f "${doc}" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "gzip failed on ${doc}")
    endif()
  endif()
endforeach()
