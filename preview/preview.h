// Asking the preview component for a drawing's picture.
#pragma once
