# vrix_integrer(NOM DOSSIER SORTIE): compiles every file under DOSSIER into the
# C++ source SORTIE, as the table vrix::configuration::integre::NOM of
# {"/relative/path", bytes}. The table follows the folder: adding or removing a
# file reconfigures, editing one regenerates.
function(vrix_integrer nom dossier sortie)
  file(GLOB_RECURSE fichiers CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dossier}/*")
  list(SORT fichiers)
  add_custom_command(
    OUTPUT "${sortie}"
    COMMAND "${CMAKE_COMMAND}" -DNOM=${nom} "-DDOSSIER=${dossier}" "-DSORTIE=${sortie}"
            -P "${CMAKE_SOURCE_DIR}/cmake/integrer_fichiers.cmake"
    DEPENDS ${fichiers} "${CMAKE_SOURCE_DIR}/cmake/integrer_fichiers.cmake"
    COMMENT "Intégration de ${dossier}"
    VERBATIM)
endfunction()
