from . import test_linking
