import ast
import inspect
import os
import subprocess
import sys
import typing

import openpyxl
import pytest

import orv_testparameters as tp
from orv_testparameters import BookParameters, Parameter, SheetParameters

SHEET_MEMBERS = [
    "__init__", "sheet_name", "sheet_rename", "name", "parameter_names", "load", "set_parameter",
    "get_parameter", "get_prefix_count", "get_prefix_names", "get_prefix_parameters", "get_postfix_count",
    "get_postfix_names", "get_postfix_parameters", "has_parameter", "get_value", "get", "set_value", "set",
    "_parse_value", "save",
]
BOOK_MEMBERS = [
    "LIMIT_MODE_ABSOLUTE", "LIMIT_MODE_RELATIVE", "__init__", "get_all_sheet_names", "sheet_rename",
    "unload_sheet", "load_sheet", "has_sheet", "get_sheet_parameters", "get_parameter",
    "get_parameter_from_sheet", "has_parameter", "get_value", "get", "set_value", "set", "get_low", "get_up",
    "save", "save_as",
]

STUB = os.path.join(os.path.dirname(__file__), "..", "..", "orv_testparameters-stubs", "__init__.pyi")


def stub_functions():
    """{(class, member): [ast.FunctionDef, ...]} of the type stub (several for an
    overloaded member), and the names each stub class binds."""
    tree = ast.parse(open(STUB, encoding="utf-8").read())
    functions, bound = {}, {}
    for node in tree.body:
        if not isinstance(node, ast.ClassDef):
            continue
        bound[node.name] = set()
        for item in node.body:
            if isinstance(item, ast.FunctionDef):
                if item.name != "__getattr__":
                    functions.setdefault((node.name, item.name), []).append(item)
                    bound[node.name].add(item.name)
            elif isinstance(item, ast.Assign):
                bound[node.name].update(t.id for t in item.targets)
            elif isinstance(item, ast.AnnAssign) and item.value is not None:
                bound[node.name].add(item.target.id)
    return functions, bound


STUB_FUNCTIONS, STUB_BOUND = stub_functions()


def test_module_namespace_in_binding_order():
    names = [n for n in vars(tp) if n not in ("__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__")]
    assert names == ["__builtins__", "load_workbook", "Workbook", "List", "Parameter", "SheetParameters",
                     "BookParameters", "__test__"]
    import builtins

    assert tp.__builtins__ is builtins
    assert tp.load_workbook is openpyxl.load_workbook and tp.Workbook is openpyxl.Workbook
    assert tp.List is typing.List
    assert tp.__test__ == {} and tp.__doc__ is None


@pytest.mark.parametrize("cls, members", [
    (Parameter, ["__init__"]), (SheetParameters, SHEET_MEMBERS), (BookParameters, BOOK_MEMBERS)])
def test_class_shape(cls, members):
    own = [n for n in vars(cls) if n not in ("__module__", "__dict__", "__weakref__", "__doc__")]
    assert own == members
    assert cls.__mro__ == (cls, object)
    assert cls.__doc__ is None and cls.__module__ == "orv_testparameters" and cls.__qualname__ == cls.__name__


@pytest.mark.parametrize("cls", [SheetParameters, BookParameters])
def test_aliases_are_the_same_functions(cls):
    assert cls.get is cls.get_value and cls.set is cls.set_value
    assert cls.get.__name__ == "get_value" and cls.set.__name__ == "set_value"


def runtime_function(cls, member):
    fn = vars(cls)[member]
    return fn.fget if isinstance(fn, property) else fn


@pytest.mark.parametrize("cls", [Parameter, SheetParameters, BookParameters], ids=lambda c: c.__name__)
def test_stub_binds_what_the_class_binds(cls):
    own = set(n for n in vars(cls) if n not in ("__module__", "__dict__", "__weakref__", "__doc__", "__qualname__"))
    assert STUB_BOUND[cls.__name__] == own


@pytest.mark.parametrize("cls, member", sorted(STUB_FUNCTIONS), ids=lambda v: getattr(v, "__name__", v))
def test_stub_signatures_are_the_module_s(cls, member):
    """Each function of the stub has the running function's parameters (names,
    kinds, defaults); an overload may leave a default out, and a function
    taking *args and **kwargs takes whatever its overloads say."""
    for node in STUB_FUNCTIONS[cls, member]:
        fn = vars(getattr(tp, cls))[member]
        if isinstance(fn, property):
            setter = any(getattr(d, "attr", None) == "setter" for d in node.decorator_list)
            fn = fn.fset if setter else fn.fget
        params = list(inspect.signature(fn).parameters.values())
        kinds = set(p.kind for p in params)
        if {inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD} <= kinds:
            continue
        overloaded = any(getattr(d, "id", None) == "overload" for d in node.decorator_list)
        args = node.args.args
        defaults = [None] * (len(args) - len(node.args.defaults)) + list(node.args.defaults)
        assert [a.arg for a in args] == [p.name for p in params]
        assert not node.args.vararg and not node.args.kwarg and not node.args.kwonlyargs
        assert all(p.kind == inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
        for param, default in zip(params, defaults):
            if default is None:
                assert overloaded or param.default is inspect.Parameter.empty, param.name
            else:
                assert ast.literal_eval(default) == param.default, param.name


@pytest.mark.parametrize("cls, member", [(c, m) for c in (Parameter, SheetParameters, BookParameters)
                                         for m, v in vars(c).items() if callable(v) or isinstance(v, property)],
                         ids=lambda v: getattr(v, "__name__", v))
def test_function_attributes(cls, member):
    fn = runtime_function(cls, member)
    if member in ("get", "set"):
        member += "_value"
    assert fn.__name__ == member
    assert fn.__qualname__ == cls.__name__ + "." + member
    assert fn.__module__ == "orv_testparameters"
    assert fn.__doc__ is None and fn.__kwdefaults__ is None
    params = list(inspect.signature(fn).parameters.values())[1:]
    defaults = tuple(p.default for p in params if p.default is not inspect.Parameter.empty)
    assert fn.__defaults__ == (defaults or None)


def test_annotations():
    assert BookParameters.sheet_rename.__annotations__ == {"old": "unicode", "new": "unicode"}
    assert BookParameters.get_up.__annotations__ == {"mode": "int"}
    assert BookParameters.get_low.__annotations__ == {"mode": "int"}
    assert BookParameters.get_parameter.__annotations__["return"] is Parameter
    assert SheetParameters.get_parameter.__annotations__["return"] is Parameter
    assert SheetParameters.parameter_names.fget.__annotations__ == {"return": typing.List[str]}
    assert SheetParameters.get_value.__annotations__ == {}


def test_properties():
    name = vars(SheetParameters)["name"]
    assert isinstance(name, property) and name.fset is not None
    assert name.fget.__qualname__ == name.fset.__qualname__ == "SheetParameters.name"
    assert str(inspect.signature(name.fset)) == "(self, value)"
    names = vars(SheetParameters)["parameter_names"]
    assert isinstance(names, property) and names.fset is None
    assert str(inspect.signature(names.fget)) == "(self) -> List[str]"


def test_mode_default_is_captured():
    assert BookParameters.get_low.__defaults__ == (None, 0)
    assert BookParameters.get_up.__defaults__ == (None, 0)
    assert BookParameters.LIMIT_MODE_ABSOLUTE == 0 and BookParameters.LIMIT_MODE_RELATIVE == 1


def test_methods_bind_like_python_functions():
    sp = SheetParameters()
    bound = sp.sheet_name
    assert inspect.ismethod(bound) and bound.__self__ is sp and bound.__func__ is SheetParameters.sheet_name
    assert str(inspect.signature(bound)) == "()"
    assert SheetParameters.sheet_name.__get__(None, SheetParameters) is SheetParameters.sheet_name


def test_help_reads_like_a_python_class():
    import pydoc

    text = pydoc.render_doc(SheetParameters, renderer=pydoc.plaintext)
    assert "get_value(self, name, default=None)" in text
    assert "get = get_value(self, name, default=None)" in text
    assert "set_parameter(self, *args, **kwargs)" in text


BLOCK_OPENPYXL = """
import sys
class Block:
    def find_spec(self, name, path=None, target=None):
        if name == "openpyxl" or name.startswith("openpyxl."):
            raise ModuleNotFoundError("No module named %r" % name, name=name)
    find_module = None
sys.meta_path.insert(0, Block())
try:
    import orv_testparameters
except ModuleNotFoundError as e:
    print("ERR", e.name)
print("bound" if "orv_testparameters" in sys.modules else "unbound")
"""


def test_import_without_openpyxl_fails_with_the_import_error():
    out = subprocess.run([sys.executable, "-c", BLOCK_OPENPYXL], stdout=subprocess.PIPE, universal_newlines=True,
                         check=True).stdout
    assert out.split() == ["ERR", "openpyxl", "unbound"]
