"""Values the tools show in place of what they did not compute."""

EVAL_HINT = ' (--eval evaluates "eval" cells: only for workbooks you trust)'


def refuse_use(self, *args, **kwargs):
    raise ValueError(self.message())


class NotEvaluated(object):
    """An "eval" cell that was not evaluated: its text, shown as
    ``[eval] TEXT``.  Using it as a value (arithmetic, comparison, iteration,
    conversion) raises ValueError naming the cell and how to evaluate it."""

    __slots__ = ("text", "where", "hint")

    def __init__(self, text, hint=None):
        self.text = text
        self.where = None   # "book.xlsx:Supply!B7: VDD_ramp", once known
        self.hint = EVAL_HINT if hint is None else hint

    def message(self):
        return '%s: "eval" cell not evaluated%s' % (self.where or "a cell", self.hint)

    def __repr__(self):
        return "[eval] %s" % self.text

    __str__ = __repr__

    def __eq__(self, other):
        return type(other) is NotEvaluated and other.text == self.text

    def __ne__(self, other):
        return not self == other

    def __hash__(self):
        return hash(("eval", self.text))

    for _name in ("add", "radd", "sub", "rsub", "mul", "rmul", "truediv", "rtruediv", "floordiv",
                  "rfloordiv", "mod", "rmod", "pow", "rpow", "neg", "pos", "abs", "lt", "le",
                  "gt", "ge", "float", "int", "index", "round", "len", "iter", "getitem",
                  "contains", "call"):
        locals()["__%s__" % _name] = refuse_use
    del _name


def unevaluated(value):
    return type(value) is NotEvaluated
