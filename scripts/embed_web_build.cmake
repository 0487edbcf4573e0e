# Builds web/ into web/dist: `npm ci` only when node_modules is missing, then `npm run build`.
# Run with -DWEB_DIR=<web folder> -DNPM=<npm program>.
if(NOT EXISTS "${WEB_DIR}/node_modules")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${WEB_DIR}")
  endif()
endif()
execute_process(COMMAND "${NPM}" run build WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm run build failed in ${WEB_DIR}")
endif()
