# A Python host through ctypes: creates the component and shows the dialog
# once, printing the result in hex as capi_host does.
import ctypes
import sys

k = ctypes.CDLL(sys.argv[1])
k.kestrune_create.restype = ctypes.c_void_p
k.kestrune_create.argtypes = [ctypes.c_char_p]
k.kestrune_showform.restype = ctypes.c_void_p
k.kestrune_showform.argtypes = [ctypes.c_void_p]
k.kestrune_free.argtypes = [ctypes.c_void_p]
k.kestrune_release.argtypes = [ctypes.c_void_p]
obj = k.kestrune_create(b"Velbrook.Quendrix")
if not obj:
    sys.exit(3)
r = k.kestrune_showform(obj)
print(ctypes.string_at(r).hex())
k.kestrune_free(r)
k.kestrune_release(obj)
