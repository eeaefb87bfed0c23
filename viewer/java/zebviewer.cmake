# Builds the Java viewer (zebviewer.jar and its eight classes) with the JDK's
# javac and jar. Without a JDK the build goes on without the viewer, says so,
# and the HTTP server answers "not found" for its files.
#
# Sets ZEBVIEWER_BUILT, ZEBVIEWER_JAR and ZEBVIEWER_CLASS_DIR.
set(ZEBVIEWER_CLASSES zebviewer rfbProto zebCanvas animatedMemoryImageSource DesCipher
    authenticationPanel clipboardFrame optionsFrame)
set(ZEBVIEWER_BUILT FALSE)
set_property(GLOBAL PROPERTY ZEBVIEWER_BUILT FALSE)

find_package(Java 11 COMPONENTS Development QUIET)
if(NOT Java_JAVAC_EXECUTABLE OR NOT Java_JAR_EXECUTABLE)
  message(WARNING "Java viewer: no JDK found (javac and jar; Debian package "
                  "openjdk-17-jdk-headless, see scripts/install-deps.sh). QUIRN is built "
                  "without it, and its HTTP server answers \"not found\" for /zebviewer.jar, "
                  "/authenticationPanel.class, /clipboardFrame.class, /DesCipher.class, "
                  "/optionsFrame.class, /rfbProto.class, /zebCanvas.class, /zebviewer.class "
                  "and /animatedMemoryImageSource.class.")
  return()
endif()

set(ZEBVIEWER_BUILT TRUE)
set_property(GLOBAL PROPERTY ZEBVIEWER_BUILT TRUE)
set(ZEBVIEWER_CLASS_DIR ${CMAKE_BINARY_DIR}/viewer/java/classes)
set(ZEBVIEWER_JAR ${CMAKE_BINARY_DIR}/bin/zebviewer.jar)
set(sources "")
set(classes "")
foreach(class ${ZEBVIEWER_CLASSES})
  list(APPEND sources ${CMAKE_SOURCE_DIR}/viewer/java/${class}.java)
  list(APPEND classes ${ZEBVIEWER_CLASS_DIR}/${class}.class)
endforeach()

# Class files for Java 8, the last runtime with an applet plug-in.
add_custom_command(
  OUTPUT ${classes} ${ZEBVIEWER_JAR}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${ZEBVIEWER_CLASS_DIR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZEBVIEWER_CLASS_DIR}
  COMMAND ${Java_JAVAC_EXECUTABLE} --release 8 -Xlint:all -Xlint:-options -Werror -encoding UTF-8
          -d ${ZEBVIEWER_CLASS_DIR} ${sources}
  COMMAND ${Java_JAR_EXECUTABLE} --create --file ${ZEBVIEWER_JAR} --main-class zebviewer
          -C ${ZEBVIEWER_CLASS_DIR} .
  DEPENDS ${sources}
  COMMENT "Building the Java viewer"
  VERBATIM)
add_custom_target(zebviewer_java ALL DEPENDS ${ZEBVIEWER_JAR})
