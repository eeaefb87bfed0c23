# The browser viewer's files for the HTTP server. The page, script and style
# are ours; the inflate library (pako) is vendored from tools/web/node_modules,
# where scripts/install-deps.sh puts it, into the build tree. Without it the
# viewer still works, with Hextile instead of ZRLE or encoding 7 (Tight).
#
# Sets QUIRN_WEB_FILES: triples of served path, file and content type (no
# charset parameter: the page declares UTF-8 and its script and style follow it).
set(QUIRN_WEB_SOURCE ${CMAKE_SOURCE_DIR}/viewer/web)
set(QUIRN_WEB_FILES
    /viewer.html ${QUIRN_WEB_SOURCE}/viewer.html "text/html"
    /viewer.js ${QUIRN_WEB_SOURCE}/viewer.js "text/javascript"
    /clipboard.js ${QUIRN_WEB_SOURCE}/clipboard.js "text/javascript"
    /tight.js ${QUIRN_WEB_SOURCE}/tight.js "text/javascript"
    /keycodes.js ${QUIRN_WEB_SOURCE}/keycodes.js "text/javascript"
    /viewer.css ${QUIRN_WEB_SOURCE}/viewer.css "text/css"
    /favicon.svg ${CMAKE_SOURCE_DIR}/data/icons/quirn.svg "image/svg+xml")

set(QUIRN_PAKO_SOURCE ${CMAKE_SOURCE_DIR}/tools/web/node_modules/pako/dist/pako_inflate.min.js)
if(EXISTS ${QUIRN_PAKO_SOURCE})
  set(QUIRN_PAKO ${CMAKE_BINARY_DIR}/web/pako_inflate.min.js)
  configure_file(${QUIRN_PAKO_SOURCE} ${QUIRN_PAKO} COPYONLY)
  list(APPEND QUIRN_WEB_FILES /pako_inflate.min.js ${QUIRN_PAKO} "text/javascript")
else()
  message(WARNING "Browser viewer: the inflate library pako is not installed (run "
                  "scripts/install-deps.sh, which fills tools/web/node_modules). The viewer is "
                  "built without ZRLE and Tight.")
endif()
