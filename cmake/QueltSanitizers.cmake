# Sanitizer builds: QUELT_SANITIZE is a list such as "address;undefined" or
# "thread". The flags apply to every target, so libraries and tests agree.
if(QUELT_SANITIZE)
  string(REPLACE ";" "," _quelt_sanitizers "${QUELT_SANITIZE}")
  add_compile_options(-fsanitize=${_quelt_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_quelt_sanitizers})
  # Lets a test skip what a sanitizer runtime makes impossible.
  add_compile_definitions(QUELT_SANITIZED=1)
endif()
