#!/bin/sh
# Validates the authorizer's OpenAPI document (placeholders rendered) with the OpenAPI 3.1 validator
# of the first Python that has it installed; exit 77 (skipped) when none has.
doc="$1"
for py in python3 /usr/bin/python3 "$HOME"/.pyenv/versions/*/bin/python3; do
  if command -v "$py" >/dev/null 2>&1 && "$py" -c "import openapi_spec_validator" 2>/dev/null; then
    exec "$py" - "$doc" <<'PY'
import json, sys
from openapi_spec_validator import validate
from openapi_spec_validator.validation.exceptions import OpenAPIValidationError
text = open(sys.argv[1]).read().replace("{{.Scheme}}", "https").replace("{{.Host}}", "localhost:8383")
doc = json.loads(text)
assert doc["openapi"] == "3.1.0", doc["openapi"]
try:
    validate(doc)
except OpenAPIValidationError as e:
    print("invalid OpenAPI document:", e)
    sys.exit(1)
print("valid OpenAPI 3.1 document")
PY
  fi
done
echo "no OpenAPI validator installed"
exit 77
