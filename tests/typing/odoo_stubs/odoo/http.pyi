from collections.abc import Callable
from typing import Any, TypeVar

F = TypeVar("F", bound=Callable[..., Any])

class Controller: ...

def route(route: Any = None, **routing: Any) -> Callable[[F], F]: ...

request: Any
