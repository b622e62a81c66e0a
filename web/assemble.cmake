# Copies the page templates, the static tree and the browser libraries into
# OUT. Run as a script: cmake -DSRC=... -DMODULES=... -DOUT=... -P assemble.cmake
file(REMOVE_RECURSE ${OUT})
file(COPY ${SRC}/templates DESTINATION ${OUT})
file(COPY ${SRC}/static DESTINATION ${OUT})
set(_vendor
  preact/dist/preact.module.js
  preact/hooks/dist/hooks.module.js
  htm/dist/htm.module.js
  uplot/dist/uPlot.esm.js
  uplot/dist/uPlot.min.css
  socket.io-client/dist/socket.io.esm.min.js)
set(_missing "")
foreach(f IN LISTS _vendor)
  if(EXISTS ${MODULES}/${f})
    file(COPY ${MODULES}/${f} DESTINATION ${OUT}/static/vendor)
  else()
    list(APPEND _missing ${f})
  endif()
endforeach()
foreach(p preact htm uplot socket.io-client)
  if(EXISTS ${MODULES}/${p}/LICENSE)
    file(COPY_FILE ${MODULES}/${p}/LICENSE ${OUT}/static/vendor/LICENSE.${p}.txt)
  endif()
endforeach()
if(_missing)
  message(WARNING "The dashboard's browser libraries are missing (run `npm ci` in web/): ${_missing}")
endif()
