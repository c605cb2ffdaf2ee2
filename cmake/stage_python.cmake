# cmake -DSRC=<src> -DDST=<stage> -P stage_python.cmake
file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/orvo_vellix/*.py ${SRC}/orvo_vellix/templates/*)
foreach(f ${files})
  configure_file(${SRC}/${f} ${DST}/${f} COPYONLY)
endforeach()
