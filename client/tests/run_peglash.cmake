# Headless runs of the built game, checked by their log lines and exit status.
set(run_peglash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_peglash.sh)

function(peglash_run name mode status pattern)
  add_test(NAME client_run_${name}
           COMMAND ${run_peglash} $<TARGET_FILE:peglash> ${mode} ${status} ${pattern} ${ARGN})
  # The dummy video driver, not offscreen: offscreen probes EGL, whose libraries
  # are unloaded again at exit, so the sanitizer build reports their start-up
  # allocations as leaks it can no longer attribute.
  set_tests_properties(client_run_${name} PROPERTIES LABELS client TIMEOUT 40
    ENVIRONMENT "SDL_VIDEO_DRIVER=dummy;SDL_AUDIO_DRIVER=dummy")
endfunction()

# About 45 local ticks in 3 s (the match starts after 1.5 s), one snapshot per
# tick. The first frame of the match and the frame after the end time add at
# most 0.1 s each, so never more than 51; frames slower than 0.1 s (a loaded
# machine, a sanitizer build) lose time, so below that only some ticks are
# required. A start before 1.5 s would show as 52 or more.
peglash_run(quit_after_local ends 0
  "quit-after: local, title, ([1-9]|[1-4][0-9]|5[01]) local ticks, [0-9]+ ring-outs, \\1 snapshots, 0/0 big prediction corrections$"
  --offline --quit-after 3)
peglash_run(quit_after_demo ends 0
  "quit-after: local, demo, ([1-9]|[1-4][0-9]|5[01]) local ticks, [0-9]+ ring-outs, \\1 snapshots, 0/0 big prediction corrections$"
  --offline --demo --quit-after 3)
peglash_run(quit_after_zero stays - "^server " --offline --quit-after 0)
peglash_run(quit_after_negative stays - "^server " --offline --quit-after -3)
peglash_run(quit_after_text stays - "^server " --offline --quit-after abc)

peglash_run(start_line ends 0
  "^server ws://h/ws, name ABCDEFGHIJKLMNOP, offline, kiosk, autoplay$"
  --offline --kiosk --autoplay --server ws://h/ws --name ABCDEFGHIJKLMNOPQRST --quit-after 0.2)
# A name is cut by bytes at a whole character: "a" and seven two-byte letters
# are 15 bytes, and the eighth letter would end past 16.
peglash_run(start_line_utf8_name ends 0
  "^server ws://h/ws, name aÄÖÜäöüß, offline$"
  --offline --server ws://h/ws --name "aÄÖÜäöüßÄÖ" --quit-after 0.2)
# An option the game does not know is named, and the game starts all the same.
peglash_run(unknown_option ends 0 "^unknown option --serevr, ignored$"
  --offline --serevr ws://h/ws --quit-after 0.2)
peglash_run(unknown_option_help ends 0 "^unknown option --help, ignored$" --help --offline --quit-after 0.2)
peglash_run(start_line_default_url ends 0
  "^server wss://peglash.example.net/ws, name [A-Za-z]+, offline$"
  --offline --quit-after 0.2)
peglash_run(start_line_trailing_name ends 0
  "^server wss://peglash.example.net/ws, name [A-Z][a-z]+[A-Z][a-z]+, offline$"
  --offline --quit-after 0.2 --name)
peglash_run(start_line_empty_game_server ends 0
  "^server wss://peglash.example.net/ws, name "
  --offline --quit-after 0.2)
set_property(TEST client_run_start_line_empty_game_server APPEND PROPERTY ENVIRONMENT "GAME_SERVER=")
peglash_run(start_line_game_server ends 0
  "^server ws://env/ws, name "
  --offline --quit-after 0.2)
set_property(TEST client_run_start_line_game_server APPEND PROPERTY ENVIRONMENT "GAME_SERVER=ws://env/ws")
peglash_run(start_line_server_beats_env ends 0
  "^server ws://given/ws, name "
  --offline --server ws://given/ws --quit-after 0.2)
set_property(TEST client_run_start_line_server_beats_env APPEND PROPERTY ENVIRONMENT "GAME_SERVER=ws://env/ws")

peglash_run(bad_video_driver ends 1 "^SDL_Init: " --offline --quit-after 1)
set_tests_properties(client_run_bad_video_driver PROPERTIES
  ENVIRONMENT "SDL_VIDEO_DRIVER=no-such-driver;SDL_AUDIO_DRIVER=dummy")

# No renderer for the window: the start fails the same way, after SDL_Init.
peglash_run(bad_render_driver ends 1 "^window: " --offline --quit-after 1)
set_tests_properties(client_run_bad_render_driver PROPERTIES
  ENVIRONMENT "SDL_VIDEO_DRIVER=dummy;SDL_AUDIO_DRIVER=dummy;SDL_RENDER_DRIVER=no-such-renderer")

# Without any usable audio driver the game still starts, silent.
peglash_run(no_audio_driver ends 0 "^no audio: " --offline --quit-after 0.5)
set_tests_properties(client_run_no_audio_driver PROPERTIES
  ENVIRONMENT "SDL_VIDEO_DRIVER=dummy;SDL_AUDIO_DRIVER=no-such-driver")

# Under --autoplay the player's goat joins the local match by itself: about
# 105 local ticks in 5 s, at most 111 (bounds as above).
peglash_run(quit_after_autoplay ends 0
  "quit-after: local, playing, ([1-9]|[1-9][0-9]|10[0-9]|11[01]) local ticks, [0-9]+ ring-outs, \\1 snapshots, 0/0 big prediction corrections$"
  --offline --autoplay --quit-after 5)
