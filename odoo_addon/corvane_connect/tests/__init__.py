from . import test_access
from . import test_accounts
from . import test_concurrency
from . import test_keys
from . import test_linking
from . import test_payments
from . import test_statements
