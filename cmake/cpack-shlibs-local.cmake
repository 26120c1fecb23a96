# Run by CPack before it packages a cross build: hands dpkg-shlibdeps the
# table of the target's shared libraries and their packages, which it reads
# as debian/shlibs.local in the folder it runs in.
file(MAKE_DIRECTORY ${CPACK_TEMPORARY_DIRECTORY}/debian)
file(COPY_FILE ${CPACK_SEALDESK_SHLIBS_LOCAL} ${CPACK_TEMPORARY_DIRECTORY}/debian/shlibs.local)
