# Generates a source file holding one text file as a constant, so that a script the program injects lives
# in the repository as a file of its own. Inputs: INPUT (the file), OUTPUT (the .cpp to write), NAMESPACE,
# NAME (of the `std::string_view` constant), HEADER (the header that declares it).

file(READ "${INPUT}" text)
if(text MATCHES "\\)embedded\"")
    message(FATAL_ERROR "${INPUT} holds the raw-literal delimiter and cannot be embedded")
endif()
file(WRITE "${OUTPUT}.tmp"
     "// Generated from ${INPUT}; do not edit.\n#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\n\n"
     "extern const std::string_view ${NAME};\nconst std::string_view ${NAME} = R\"embedded(${text})embedded\";\n\n"
     "} // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
