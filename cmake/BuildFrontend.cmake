# cmake -DUI_DIR=<frontend> -P BuildFrontend.cmake
# Installs the UI's npm packages when its lock file changed since the last install (the same stamp as
# scripts/setup.sh), then builds it into <frontend>/dist.
find_program(NPM npm REQUIRED)
set(stamp ${UI_DIR}/node_modules/.corvallen-lock)
set(install TRUE)
if(EXISTS ${stamp})
  file(SHA256 ${UI_DIR}/package-lock.json lock_hash)
  file(SHA256 ${stamp} stamp_hash)
  if(lock_hash STREQUAL stamp_hash)
    set(install FALSE)
  endif()
endif()
if(install)
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error WORKING_DIRECTORY ${UI_DIR}
                  COMMAND_ERROR_IS_FATAL ANY)
  file(COPY_FILE ${UI_DIR}/package-lock.json ${stamp})
endif()
execute_process(COMMAND ${NPM} run build WORKING_DIRECTORY ${UI_DIR} COMMAND_ERROR_IS_FATAL ANY)
