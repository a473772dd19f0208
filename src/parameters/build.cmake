# The parameter record's blocks, setter, set table and field comparison are
# generated, with the digests of the command-line choice names, from the lists
# in codegen/ into the generated include root.
set(ORVANTA_PARAMETERS_GENERATED ${PROJECT_BINARY_DIR}/generated/parameters)
set(ORVANTA_PARAMETERS_GENERATOR ${PROJECT_SOURCE_DIR}/codegen/generate_parameters.py)
set(ORVANTA_PARAMETERS_GENERATED_FILES
  ${ORVANTA_PARAMETERS_GENERATED}/parameter_blocks.h
  ${ORVANTA_PARAMETERS_GENERATED}/parameter_fields.h
  ${ORVANTA_PARAMETERS_GENERATED}/parameter_setter.cpp
  ${ORVANTA_PARAMETERS_GENERATED}/parameter_set_table.cpp
  ${ORVANTA_PARAMETERS_GENERATED}/parameter_equality.cpp
  ${ORVANTA_PARAMETERS_GENERATED}/command_line_choices.h
  ${ORVANTA_PARAMETERS_GENERATED}/command_line_choices.cpp)
add_custom_command(
  OUTPUT ${ORVANTA_PARAMETERS_GENERATED_FILES}
  COMMAND ${Python3_EXECUTABLE} ${ORVANTA_PARAMETERS_GENERATOR}
          --definitions ${PROJECT_SOURCE_DIR}/codegen/parameter_definitions
          --sets ${PROJECT_SOURCE_DIR}/codegen/parameter_sets
          --choices ${PROJECT_SOURCE_DIR}/codegen/command_line_choices
          --salt-header ${PROJECT_SOURCE_DIR}/src/parameters/parameter_key_salt.h
          --output ${ORVANTA_PARAMETERS_GENERATED}
  DEPENDS ${ORVANTA_PARAMETERS_GENERATOR}
          ${PROJECT_SOURCE_DIR}/codegen/parameter_definitions
          ${PROJECT_SOURCE_DIR}/codegen/parameter_sets
          ${PROJECT_SOURCE_DIR}/codegen/command_line_choices
          ${PROJECT_SOURCE_DIR}/src/parameters/parameter_key_salt.h
  COMMENT "Generating the parameter record from codegen/"
  VERBATIM)
add_custom_target(orvanta_parameters_codegen DEPENDS ${ORVANTA_PARAMETERS_GENERATED_FILES})
target_sources(orvanta_core PRIVATE ${ORVANTA_PARAMETERS_GENERATED_FILES})
# Anything that links the core may include the generated headers.
add_dependencies(orvanta_core orvanta_parameters_codegen)
