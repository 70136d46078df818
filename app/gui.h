// The commands that show a window or draw a picture (show, open, preview,
// thumbnail) and that read drawings (text) live in a library of their own, kestrune-gui.so in
// ../LIBDIR/kestrune/ from the command, loaded only for them: the other
// commands start without Qt's Gui and Widgets and all they load.
#pragma once

// Runs `kestrune COMMAND ...` with main's arguments (argc stays alive for the
// application object); the command's exit status.
#define KESTRUNE_GUI_ENTRY "kestrune_gui_command"
using KestruneGuiCommand = int (*)(int *argc, char **argv);
