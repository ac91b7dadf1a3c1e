# Sourced by the mapfile tests of scripts: script_grammar FILE GRAMMAR
# [ELEMENT LANGUAGE SOURCE]... writes to FILE a grammar named GRAMMAR whose
# start structure "Main" holds a script element per ELEMENT, running SOURCE
# in LANGUAGE (its script named as the element, in lower case), then a
# 1-byte number "Tail". Ids count from 1 in that order.
script_grammar() {
    file=$1
    name=$2
    shift 2
    {
        cat <<END
<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="$name" start="id:1">
        <structure name="Main" id="1">
END
        id=2
        while [ $# -ge 3 ]; do
            cat <<END
            <scriptelement name="$1" id="$id">
                <script name="$(printf '%s' "$1" | tr '[:upper:]' '[:lower:]')">
                    <source language="$2">
$3
</source>
                </script>
            </scriptelement>
END
            id=$((id + 1))
            shift 3
        done
        cat <<END
            <number name="Tail" id="$id" type="integer" length="1"/>
        </structure>
    </grammar>
</rero>
END
    } > "$file"
}
