#include "ui/folders/folderwindowsimpl.h"
