# cmake -DDATA_DIR=<espeak-ng-data> -DSTAGE_DIR=<scratch> -DOUTPUT_DIR=<out> -P buildpacks.cmake
#
# The model table: id and the eSpeak NG language names whose dictionary and voice
# files go into its pack ("cmn" is eSpeak's name for Mandarin, the pack's "zh").
set(MODELS tavro-turbo tavro-multilingual)
set(tavro-turbo_LANGS en)
set(tavro-multilingual_LANGS da de en es fi fr it nl pt sv vi cmn)

foreach(var DATA_DIR STAGE_DIR OUTPUT_DIR)
  if(NOT ${var})
    message(FATAL_ERROR "buildpacks.cmake needs -D${var}=...")
  endif()
endforeach()

file(MAKE_DIRECTORY ${OUTPUT_DIR})
set(entries "")
foreach(model IN LISTS MODELS)
  set(stage ${STAGE_DIR}/${model})
  set(data ${stage}/espeak-ng-data)
  file(REMOVE_RECURSE ${stage})
  file(MAKE_DIRECTORY ${data}/lang ${data}/voices)

  file(COPY ${DATA_DIR}/phontab ${DATA_DIR}/phonindex ${DATA_DIR}/phondata ${DATA_DIR}/intonations
       DESTINATION ${data})
  # Voice variants (the male, female and character voices the presets use).
  file(COPY "${DATA_DIR}/voices/!v" DESTINATION ${data}/voices)

  foreach(lang IN LISTS ${model}_LANGS)
    if(NOT EXISTS ${DATA_DIR}/${lang}_dict)
      message(FATAL_ERROR "eSpeak NG data has no dictionary for ${lang}")
    endif()
    file(COPY ${DATA_DIR}/${lang}_dict DESTINATION ${data})
    # The language's voice files and its regional forms (en-US, pt-BR, ...).
    file(GLOB_RECURSE voiceFiles RELATIVE ${DATA_DIR}/lang
         ${DATA_DIR}/lang/${lang} ${DATA_DIR}/lang/*/${lang} ${DATA_DIR}/lang/*/${lang}-*)
    if(NOT voiceFiles)
      message(FATAL_ERROR "eSpeak NG data has no voice file for ${lang}")
    endif()
    foreach(rel IN LISTS voiceFiles)
      get_filename_component(dir ${rel} DIRECTORY)
      file(COPY ${DATA_DIR}/lang/${rel} DESTINATION ${data}/lang/${dir})
    endforeach()
  endforeach()

  set(archive ${OUTPUT_DIR}/${model}.tar)
  # Fixed time stamps keep the archive, and so its checksum, the same from build to build.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E tar cf ${archive}.tmp --format=paxr "--mtime=2024-01-01 00:00:00 UTC"
            espeak-ng-data
    WORKING_DIRECTORY ${stage}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Packing ${model} failed")
  endif()
  file(RENAME ${archive}.tmp ${archive})
  file(SIZE ${archive} size)
  file(SHA256 ${archive} sha)
  list(APPEND entries "    {\"id\": \"${model}\", \"file\": \"${model}.tar\", \"size\": ${size}, \"sha256\": \"${sha}\"}")
  message(STATUS "Pack ${model}: ${size} bytes")
endforeach()

list(JOIN entries ",\n" body)
file(WRITE ${OUTPUT_DIR}/manifest.json.tmp "{\n  \"version\": 1,\n  \"models\": [\n${body}\n  ]\n}\n")
file(RENAME ${OUTPUT_DIR}/manifest.json.tmp ${OUTPUT_DIR}/manifest.json)
