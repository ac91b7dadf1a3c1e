// The documentation of every class and member of the scripting API, one
// text each. SWIG makes the texts Python's docstrings, and classdocs.py makes
// them the script editor's class documentation; it stops the build when a
// bound member has no text here or a text names no bound member.
//
// A name of the form Class::member documents that member, Class the class,
// and a bare name every member of that name (the iterators share theirs).
// The texts are one line each, without double quotes or backslashes.
//
// Failures follow one rule, said once in the module's text: when an engine
// call fails, Python raises an exception whose text says in words what was
// refused and why, then names the engine function and the failure; Lua
// raises that text for an edit of a grammar, structure or element and
// returns nil and it otherwise.

// ------------------------------------------------------------------------ the module

%feature("docstring") korvanith "The scripting API: the classes, functions and constants of the module korvanith, the same in Lua and Python except where a member says otherwise. Objects a method returns, and those the program hands to a script, stay valid as long as the script holds them; a structure or a mapper whose grammar or mapping has gone fails with an error instead. Objects a script makes with a class are its own. When an engine call fails, Python raises an exception (RuntimeError, IndexError, IOError, MemoryError and the like) whose text says in words which method refused what and why, then names the engine function and the failure in brackets, as in: Element.setEncoding applies to string elements; 'n' is a number element (StructureElementStringSetEncoding: Invalid Context). Lua raises that text as an error for an edit of a grammar, a structure or an element (and for a grammar's readFromFile and writeToFile), and otherwise returns nil and that text. Wrong arguments raise an error in both languages.";
%feature("docstring") Korvanith "The module's own record: hScriptEngineModuleLua, the engine module of the Lua scripts. Made with Korvanith(); it has no methods.";
%feature("docstring") GetCurrentByteOrder "The byte order of the machine running the script: ENDIAN_TYPE_BIG or ENDIAN_TYPE_LITTLE.";
%feature("docstring") QueryDataFromDouble "Writes value into the first size bytes of data (4 bytes a float, 8 a double) in the byte order endianType and returns the engine's return code (0 on success). Python: data is a bytearray or None; size may not exceed it. Lua: takes pointer objects.";
%feature("docstring") QueryDataFromSignedInt "Writes the signed integer value into the first size bytes of data (1 to 8) in the byte order endianType and returns the engine's return code (0 on success). Python: data is a bytearray or None; size may not exceed it.";
%feature("docstring") QueryDataFromUnsignedInt "Writes the unsigned integer value into the first size bytes of data (1 to 8) in the byte order endianType and returns the engine's return code (0 on success). Python: data is a bytearray or None; size may not exceed it.";
%feature("docstring") QueryDoubleFromData "Reads a float (4 bytes) or a double (8 bytes) from the first size bytes of data in the byte order endianType. Python: result must be None and data is a byte string; returns (code, number), or the code alone for no data. Lua: takes pointer objects and returns the code.";
%feature("docstring") QuerySignedIntFromData "Reads a signed integer from the first size bytes of data (1 to 8) in the byte order endianType. Python: result must be None and data is a byte string; returns (code, number), or the code alone for no data. Lua: takes pointer objects and returns the code.";
%feature("docstring") QuerySignedIntFromDataBits "Reads a signed integer of size bits (1 to 64) from data in the byte order endianType. Python: result must be None and data is a byte string holding the bits; returns (code, number), or the code alone for no data. Lua: takes pointer objects and returns the code.";
%feature("docstring") QueryUnsignedIntFromData "Reads an unsigned integer from the first size bytes of data (1 to 8) in the byte order endianType. Python: result must be None and data is a byte string; returns (code, number), or the code alone for no data. Lua: takes pointer objects and returns the code.";
%feature("docstring") debugLog "Writes logMessage to the debug output of the script engine that runs the calling script. Returns nothing; a missing text raises TypeError.";

// ------------------------------------------------------------------------ strings

%feature("docstring") StringFactory "Makes engine strings (KorString). Made with StringFactory(); it has no methods of its own.";
%feature("docstring") KorString "An engine string: a text together with the encoding it was made in. Made with KorString(factory), factory a StringFactory.";
%feature("docstring") KorString::getEncoding "The name of the string's encoding, such as UTF-8. Returns a string; fails for a missing string.";

// ------------------------------------------------------------------------ byte arrays and views

%feature("docstring") ByteArray "A run of bytes that can be edited, such as an opened file. Made with ByteArray() (empty); every edit is announced to whoever shows the array. Positions and lengths count bytes unless the method name ends in Bits.";
%feature("docstring") ByteArray::getLength "The number of bytes in the array. Returns an integer.";
%feature("docstring") ByteArray::deleteRange "Deletes length bytes starting at position. Returns nothing; fails when the range reaches past the end.";
%feature("docstring") ByteArray::fillRange "Overwrites length bytes from position with the pattern repeated; a range starting at the end appends. Python: the pattern is a byte string; Lua: a string and its length. Returns nothing; fails for an empty pattern or a range past the end.";
%feature("docstring") ByteArray::writeSignedInt "Writes value as a signed integer of length bytes (1 to 8) at position in the byte order endianType. Returns nothing; fails when the range reaches past the end.";
%feature("docstring") ByteArray::writeSignedIntBits "Writes value as a signed integer of length bits at the bit position position in the byte order endianType. Returns nothing; fails when the bits reach past the end.";
%feature("docstring") ByteArray::writeUnsignedInt "Writes value as an unsigned integer of length bytes (1 to 8) at position in the byte order endianType. Returns nothing; fails when the range reaches past the end.";
%feature("docstring") ByteArray::writeUnsignedIntBits "Writes value as an unsigned integer of length bits at the bit position position in the byte order endianType. Returns nothing; fails when the bits reach past the end.";
%feature("docstring") ByteArray::insertByte "Inserts byte (0 to 255) before position; position may be the length, which appends. Returns nothing; fails for a position past the end.";
%feature("docstring") ByteArray::replaceByte "Replaces the byte at position with byte (0 to 255). Returns nothing; fails for a position outside the array.";
%feature("docstring") ByteArray::appendFile "Appends the whole content of the file fileName to the array. Returns nothing; a missing file name does nothing, a file that cannot be opened or read fails.";
%feature("docstring") ByteArray::writeToFile "Writes all bytes of the array to the file fileName: a plain file to a temporary file beside it first, then renamed over it, so that an array reading from that very file keeps its bytes; a pipe or a device is written in place. Returns nothing; a missing file name does nothing, a file that cannot be written fails.";

%feature("docstring") ByteView "Reads the bytes of a byte array. Made with ByteView(byteArray). Positions and lengths count bytes unless the method name ends in Bits.";
%feature("docstring") ByteView::getByteArray "The byte array the view reads. Returns a ByteArray.";
%feature("docstring") ByteView::getLength "The number of bytes of the viewed array. Returns an integer.";
%feature("docstring") ByteView::findByteSequence "Searches the length bytes from startPos for the first occurrence of the pattern: buffer, or its first bufferLength bytes (Python: a byte string or None, the length optional; Lua: a string or nil and its length). Returns the position of the match, or -1 when there is none or the pattern is empty.";
%feature("docstring") ByteView::readByte "The byte at position. Returns an integer from 0 to 255; fails for a negative position or one past the end.";
%feature("docstring") ByteView::readSignedInt "Reads a signed integer of length bytes (1 to 8) at position; endianType ENDIAN_TYPE_BIG reads big endian, any other value little endian. Returns an integer; fails when the range reaches past the end.";
%feature("docstring") ByteView::readSignedIntBits "Reads a signed integer of length bits (1 to 64) at the bit position position in the byte order endianType (ENDIAN_TYPE_BIG or ENDIAN_TYPE_LITTLE). Returns an integer; fails for other arguments or bits past the end.";
%feature("docstring") ByteView::readUnsignedInt "Reads an unsigned integer of length bytes (1 to 8) at position in the byte order endianType (ENDIAN_TYPE_BIG or ENDIAN_TYPE_LITTLE). Returns an integer; fails for other arguments or a range past the end.";
%feature("docstring") ByteView::readUnsignedIntBits "Reads an unsigned integer of length bits (1 to 64) at the bit position position in the byte order endianType (ENDIAN_TYPE_BIG or ENDIAN_TYPE_LITTLE). Returns an integer; fails for other arguments or bits past the end.";
%feature("docstring") ByteView::readString "Decodes the length bytes at position in the encoding named encoding (such as UTF-8 or ISO-8859-1). Returns the text as a string (Lua also stores it through out when one is given); fails for a range past the end or an unknown encoding.";

// ------------------------------------------------------------------------ logs

%feature("docstring") Log "A log: collects the messages of its sources and hands them to its destinations. Made with Log(); it lets every severity through.";
%feature("docstring") Log::attachSource "Connects the log source logSrc, so that its messages reach this log. Returns nothing.";
%feature("docstring") Log::attachDestination "Connects the log destination logDest, so that this log's messages are written to it. Returns nothing.";
%feature("docstring") LogSrc "Where messages enter a log. Made with LogSrc(); attach it to a Log.";
%feature("docstring") LogSrc::logMessage "Logs message under the module name module, the number messageID and the severity (SEVERITY_FATAL to SEVERITY_DEBUG); the log may filter it out by its severity. Returns nothing.";
%feature("docstring") LogSrc::logMessageForced "Logs message as logMessage does, but past the log's severity filter. Returns nothing.";
%feature("docstring") LogSrc::logMessageHighlight "Logs message past the log's severity filter, marked to be highlighted where it is shown. Returns nothing.";
%feature("docstring") LogDest "A log destination writing to a file. Made with LogDest(path): the file is opened at once and written after every message; it has no methods of its own.";

// ------------------------------------------------------------------------ values and masks

%feature("docstring") Value "One typed value: bytes, a truth value, an unsigned, signed or floating-point number, or a string, with an optional name. Made with Value() (empty); the mapping gives every element it reads one.";
%feature("docstring") Value::getName "The value's name (a fixed value's name), or nothing when it has none. Returns a string.";
%feature("docstring") Value::setName "Sets the value's name to name. Returns nothing.";
%feature("docstring") Value::getType "The type of the value: 0 for none, VALUE_BINARY, VALUE_BOOLEAN, VALUE_NUMBER_UNSIGNED, VALUE_NUMBER_SIGNED, VALUE_NUMBER_FLOAT or VALUE_STRING. Returns an integer.";
%feature("docstring") Value::getUnsigned "The value as an unsigned integer. Returns an integer; fails when the value cannot be taken as one.";
%feature("docstring") Value::getUnsignedNumber "The same as getUnsigned: the value as an unsigned integer. Returns an integer; fails when the value cannot be taken as one.";
%feature("docstring") Value::setUnsigned "Makes the value the unsigned integer number. Returns nothing.";
%feature("docstring") Value::getSigned "The value as a signed integer. Returns an integer; fails when the value cannot be taken as one.";
%feature("docstring") Value::setSigned "Makes the value the signed integer number. Returns nothing.";
%feature("docstring") Value::getFloat "The value as a floating-point number. Returns a number; fails when the value cannot be taken as one.";
%feature("docstring") Value::setFloat "Makes the value the floating-point number number. Returns nothing.";
%feature("docstring") Value::getString "The value's text. Returns a string; fails for a value that holds no string.";
%feature("docstring") Value::setString "Makes the value the text string (UTF-8). Returns nothing. A missing text: Python fails; Lua (nil) makes a string value without text.";
%feature("docstring") Value::tostring "The text Value, whatever the value holds. Returns a string.";

%feature("docstring") Mask "A named bit mask of a number element; results of the mask type carry one. Made with Mask().";
%feature("docstring") Mask::getName "The mask's name, or nothing when it has none. Returns a string.";
%feature("docstring") Mask::getDescription "The mask's description, or nothing when it has none. Returns a string.";
%feature("docstring") Mask::getValue "The bits of the mask. Returns an integer.";

// ------------------------------------------------------------------------ grammars, structures, elements

%feature("docstring") GrammarManager "Keeps the grammars made with it. Made with GrammarManager(); pass it to Grammar(). It has no methods of its own.";

%feature("docstring") Grammar "A grammar: the description of a binary format as structures of elements. Made with Grammar(grammarManager). The structures it hands out are borrowed and fail once they are deleted from it.";
%feature("docstring") Grammar::getDescription "The grammar's description, or nothing. Returns a string.";
%feature("docstring") Grammar::setDescription "Sets the grammar's description to text. Returns nothing.";
%feature("docstring") Grammar::addStructure "Appends structure to the grammar's structures; a structure that took its base before comes in with its base's elements as they are now. Returns nothing; raises the reason, changing nothing, for a structure without a name or of another grammar.";
%feature("docstring") Grammar::insertStructureAtIndex "Inserts structure among the grammar's structures before the position index (0 is first), as addStructure does. Returns nothing; fails for an index out of range, and raises the reason, changing nothing, for a structure without a name or of another grammar.";
%feature("docstring") Grammar::deleteStructureAtIndex "Deletes the structure at index from the grammar; objects that still stand for it fail from then on. Returns nothing; fails for an index out of range, and raises the reason, changing nothing, for the start structure and a structure others extend or refer to.";
%feature("docstring") Grammar::getRootNode "The grammar's root: the structure that holds its structures as elements. Returns a Structure.";
%feature("docstring") Grammar::setStartStructure "Makes startStructure the one a mapping starts with. Returns nothing; raises the reason, changing nothing, for None (Lua nil: the grammar's file always names a start structure) and for a structure that is not in the grammar's structures.";
%feature("docstring") Grammar::getStructureByName "The grammar's structure named pszName. Returns a Structure, or nothing when there is none of that name.";
%feature("docstring") Grammar::getStructureByIndex "The grammar's structure at index (0 is first). Returns a Structure; fails for an index out of range.";
%feature("docstring") Grammar::getStructureCount "The number of structures of the grammar. Returns an integer.";
%feature("docstring") Grammar::setName "Sets the grammar's name to text. Returns nothing.";
%feature("docstring") Grammar::getName "The grammar's name, or nothing. Returns a string.";
%feature("docstring") Grammar::setUTI "Sets the grammar's type identifier (UTI) to text. Returns nothing.";
%feature("docstring") Grammar::getUTI "The grammar's type identifier (UTI), or nothing. Returns a string.";
%feature("docstring") Grammar::setFileExtension "Sets the file extensions the grammar is meant for to text. Returns nothing.";
%feature("docstring") Grammar::getFileExtension "The file extensions the grammar is meant for, or nothing. Returns a string.";
%feature("docstring") Grammar::readFromFile "Reads the grammar file pszFile into this grammar. Returns nothing; fails when the file cannot be opened or holds no valid grammar.";
%feature("docstring") Grammar::writeToFile "Writes the grammar to the grammar file pszFile (format version 1.12), replacing the file. Returns nothing; fails when the file cannot be written.";

%feature("docstring") Structure "A structure of a grammar: an ordered list of elements with its length, repeat counts, order and defaults. Made with Structure(grammar); the elements it hands out are borrowed. Every method fails once the structure has been deleted from its grammar.";
%feature("docstring") Structure::addFloatingStructure "Adds pStructure to this structure's floating structures, which a mapping may find anywhere inside it. Returns nothing.";
%feature("docstring") Structure::getGrammar "The grammar the structure belongs to. Returns a Grammar, or nothing.";
%feature("docstring") Structure::setAlignment "Sets the alignment of the structure's start to iAlignment. Returns nothing.";
%feature("docstring") Structure::getAlignment "The alignment of the structure's start. Returns an integer.";
%feature("docstring") Structure::getDescription "The structure's description, or nothing. Returns a string.";
%feature("docstring") Structure::getName "The structure's name, or nothing. Returns a string.";
%feature("docstring") Structure::setName "Sets the structure's name to text; a nested structure is renamed with the nested structures that share its name through inheritance. Returns nothing; raises the reason, changing nothing, for a name one of their structures holds.";
%feature("docstring") Structure::getDisabled "Whether the structure is disabled (left out of a mapping). Returns a truth value.";
%feature("docstring") Structure::setDisabled "Disables (true) or enables (false) the structure. Returns nothing.";
%feature("docstring") Structure::setLength "Sets the structure's length to text (a number or an expression) in the unit eLengthUnit (LENGTH_UNIT_BYTES or LENGTH_UNIT_BITS). Returns nothing; an expression that cannot be read is logged as an error; raises the reason, changing nothing, for a negative length.";
%feature("docstring") Structure::setRepeatMin "Sets the minimum repeat count to text (a number or an expression). Returns nothing; fails for an expression that cannot be read.";
%feature("docstring") Structure::setRepeatMax "Sets the maximum repeat count to text (a number or an expression). Returns nothing; fails for an expression that cannot be read.";
%feature("docstring") Structure::getElementCount "The number of elements of the structure. Returns an integer.";
%feature("docstring") Structure::getElementByIndex "The element at index (0 is first). Returns an Element; fails for an index out of range.";
%feature("docstring") Structure::getElementByName "The structure's element named name. Returns an Element, or nothing when there is none of that name.";
%feature("docstring") Structure::setBuildingBlock "Makes pStructure this structure's building block; None (Lua nil) clears it. Returns nothing; fails when that would make a structure its own building block, and raises the reason, changing nothing, for a structure that is not in the grammar's structures.";
%feature("docstring") Structure::setDefaultEncoding "Sets the default text encoding of the structure's strings to pszDefaultEncoding. Returns nothing.";
%feature("docstring") Structure::getDefaultEncoding "The default text encoding of the structure's strings. Returns a string.";
%feature("docstring") Structure::setDefaultEndianness "Sets the default byte order of the structure's numbers to eEndian, an ENDIAN_TYPE constant. Returns nothing.";
%feature("docstring") Structure::setDefaultSigned "Sets whether the structure's numbers are signed by default: eSigned 2 for signed, 1 for unsigned. Returns nothing.";
%feature("docstring") Structure::setDescription "Sets the structure's description to the text or engine string given; None (Lua nil) clears it. Returns nothing.";
%feature("docstring") Structure::setEnclosingStructure "Makes pStructure the structure that encloses this one. The structure whose element list holds a structure (the grammar's top level for a top-level one) encloses it: a structure in a list keeps that one, a structure in none may take any until a list takes it. Returns nothing; raises the reason, changing nothing, for another enclosing structure of a structure in a list (None for a top-level structure changes nothing).";
%feature("docstring") Structure::setFloating "Makes the structure floating (true: a mapping may find it anywhere in the enclosing structure) or not. Returns nothing.";
%feature("docstring") Structure::setLengthOffset "Sets the number iLengthOffset added to the structure's length. Returns nothing.";
%feature("docstring") Structure::setRepeatCountElement "Makes pElement the element whose value gives the structure's repeat count; None (Lua nil) clears it. Returns nothing; raises the reason, changing nothing, for an element that is not a number or not in the grammar's structures.";
%feature("docstring") Structure::setElementOrder "Sets the order in which the structure's elements are mapped: eOrder 1 for fixed, 2 for variable. Returns nothing.";
%feature("docstring") Structure::setParent "Makes parentStructure, a Structure (None or nil: none), the structure this one inherits from; the parent's elements come in as inherited elements. With fbFillDerivedElements the elements copied from the old parent go; without it every element stays, keeping the settings it had as its own. Returns nothing; raises the reason, changing nothing, for a nested structure of a derived structure left without a base, a base that is not in the grammar's structures, a base that holds this structure and a base whose bases or enclosing structures lead back to it.";
%feature("docstring") Structure::appendElement "Appends element to the structure; a nested structure's element brings its structure into the grammar. Returns the element's index; raises the reason, changing nothing, for an element in a list already, a nested structure without a name and a structure reference without a structure.";
%feature("docstring") Structure::insertElementAtIndex "Inserts element before the position iIndex (0 is first), as appendElement does. Returns nothing; fails for an index out of range, and raises the reason as appendElement does.";
%feature("docstring") Structure::deleteElementAtIndex "Deletes the element at iIndex from the structure, with its copies in the structures derived from this one; an object that still stands for it stays readable. Returns nothing; fails for an index out of range, and raises the reason, changing nothing, for an element a derived structure has from its base and one that others use.";

%feature("docstring") Element "An element of a structure: a number, string, binary, offset, script, custom, grammar-reference, structure or structure-reference element. Made with Element(eType, p8zName, fbSetDefaults), eType an ELEMENT_ constant; fbSetDefaults applies the kind's defaults. A structure element holds a new structure named p8zName, which joins the grammar of the structure it is added to. The methods of one kind fail for elements of another.";
// The classes of single element kinds: Python's proxy text names them as
// subclasses of Element that the binding never makes; the documentation lists
// Element's methods of that kind under them.
%feature("docstring") NumberElement "The methods of Element for number elements (kind ELEMENT_NUMBER): the number's type, byte order, signedness and display. Python also has the class NumberElement, a subclass of Element that the binding never makes: every element is an Element.";
%feature("docstring") StringElement "The methods of Element for string elements (kind ELEMENT_STRING): the encoding and the length type. Python also has the class StringElement, a subclass of Element that the binding never makes: every element is an Element.";
%feature("docstring") StructureElement "The method of Element for structure elements (kind ELEMENT_STRUCTURE), the elements that stand for a structure inside another. Python also has the class StructureElement, a subclass of Element that the binding never makes; the class name StructureElement stands for Element where the scripts publish objects.";
%feature("docstring") Element::getName "The element's name: its own, or for a structure element its structure's. Returns a string, or nothing.";
%feature("docstring") Element::setName "Sets the element's name to text, together with the elements that share its name through inheritance; its own name again changes nothing. Returns nothing; raises the reason, changing nothing, for a name one of their structures holds.";
%feature("docstring") Element::getComment "The element's comment, or nothing. Returns a string.";
%feature("docstring") Element::getDescription "The element's description, or nothing. Returns a string.";
%feature("docstring") Element::setDescription "Sets the element's description to text. Returns nothing.";
%feature("docstring") Element::setDisabled "Disables (true) or enables (false) the element. Returns nothing.";
%feature("docstring") Element::addFixedValue "Adds value to the element's fixed values (the values it may hold). Returns nothing.";
%feature("docstring") Element::getEnclosingStructure "The structure that holds the element. Returns a Structure, or nothing.";
%feature("docstring") Element::getLength "The element's length as text: its expression, or else its number. Returns a string; getLengthUnit gives the unit.";
%feature("docstring") Element::getLengthUnit "The unit of the element's length: LENGTH_UNIT_BYTES or LENGTH_UNIT_BITS. Returns an integer.";
%feature("docstring") Element::setColorRgb "Sets the colour the element's bytes are filled with: red, green and blue from 0 to 1. Returns nothing; raises the reason, changing nothing, for a component outside 0 to 1.";
%feature("docstring") Element::setLength "Sets the element's length to text (a number or an expression) in the unit eLengthUnit. Returns nothing; raises the reason, changing nothing, for a negative width of a number or an offset.";
%feature("docstring") Element::getType "The element's kind: one of the ELEMENT_ constants. Returns an integer.";
%feature("docstring") Element::mustMatch "Whether the element's value must be one of its fixed values for the mapping to succeed. Returns a truth value.";
%feature("docstring") Element::setMustMatch "Sets whether the element's value must be one of its fixed values. Returns nothing; raises the reason, changing nothing, for a nested structure's element, which has no such flag.";
%feature("docstring") Element::getMinValue "The element's minimum value. Returns a Value, or nothing when none is set.";
%feature("docstring") Element::getMaxValue "The element's maximum value. Returns a Value, or nothing when none is set.";
%feature("docstring") Element::getParent "The element this one inherits its settings from. Returns an Element, or nothing.";
%feature("docstring") Element::getNumberDisplayType "Number elements: how the value is shown, one of the NUMBER_DISPLAY_ constants. Returns an integer.";
%feature("docstring") Element::setNumberDisplayType "Number elements: sets how the value is shown to numberDisplayType, a NUMBER_DISPLAY_ constant. Returns nothing.";
%feature("docstring") Element::setNumberType "Number elements: makes the number an integer (NUMBER_INTEGER) or a floating-point number (NUMBER_FLOAT). Returns nothing.";
%feature("docstring") Element::getNumberType "Number elements: NUMBER_INTEGER or NUMBER_FLOAT. Returns an integer.";
%feature("docstring") Element::setEndianness "Number elements: sets the byte order to eEndian, an ENDIAN_TYPE constant. Returns nothing.";
%feature("docstring") Element::getEndianness "Number elements: the byte order, an ENDIAN_TYPE constant. Returns an integer.";
%feature("docstring") Element::setSigned "Number elements: makes the number signed (true) or unsigned (false). Returns nothing.";
%feature("docstring") Element::isSigned "Number elements: whether the number is signed. Returns a truth value.";
%feature("docstring") Element::setAdditionalOffset "Offset elements: sets what is added to the offset read (bytes), to text, a number or an expression. Returns nothing.";
%feature("docstring") Element::getEncoding "String elements: the name of the text encoding. Returns a string.";
%feature("docstring") Element::setEncoding "String elements: sets the text encoding to the one named pszEncoding. Returns nothing.";
%feature("docstring") Element::getBytesPerChar "String elements: the number of bytes of one character in the encoding (its smallest width). Returns an integer.";
%feature("docstring") Element::getLengthType "String elements: how the string's end is found, one of the STRING_LENGTH_ constants. Returns an integer.";
%feature("docstring") Element::getStructure "Structure elements: the structure the element stands for. Returns a Structure, or nothing.";

// Python's iterators, each over one list; the items keep the iterator alive.
%feature("docstring") ElementIterator "Python: walks the elements of a structure; structure.elements() makes one. Made with ElementIterator(structure).";
%feature("docstring") StructureIterator "Python: walks the structures of a grammar; grammar.structures() makes one. Made with StructureIterator(grammar).";
%feature("docstring") ResultIterator "Python: walks the children of a result; result.results() makes one. Made with ResultIterator(result).";
%feature("docstring") ResultsIterator "Python: walks the results of a results list; results.results() makes one. Made with ResultsIterator(results).";
%feature("docstring") currentIndex "The index of the item that the next call of nextElement gives. Returns an integer.";
%feature("docstring") __len__ "The number of items the iterator walks. Returns an integer.";
%feature("docstring") __getitem__ "The item at iIndex (0 is first). Returns the item; an index past the last ends the iteration.";
%feature("docstring") nextElement "The next item, moving the iterator on. Returns the item; past the last it ends the iteration.";
%feature("docstring") __iter__ "The iterator itself, so that it serves in a for loop.";
%feature("docstring") __next__ "The next item; raises StopIteration after the last.";
%feature("docstring") Structure::elements "Python: an ElementIterator over the structure's elements, for a for loop.";
%feature("docstring") Grammar::structures "Python: a StructureIterator over the grammar's structures, for a for loop.";
%feature("docstring") Result::results "Python: a ResultIterator over the result's children, for a for loop.";
%feature("docstring") Results::results "Python: a ResultsIterator over all results of the list, for a for loop.";

// ------------------------------------------------------------------------ results and the structure mapper

%feature("docstring") Results "A results list: what a mapping found, as a tree of structure starts and ends, elements and masks. Made with Results(); the results it hands out are borrowed. Positions count bytes unless the method name ends in Bits.";
%feature("docstring") Results::addStructureStart "Adds the start of structure at startPos with the repeat index iteration under name; addSizeToEnclosing says whether its size counts in the enclosing structure. Returns the new Result.";
%feature("docstring") Results::addStructureStartAtPosition "Adds the start of structure at startPos with the repeat index iteration under name; its size does not count in the enclosing structure. Returns the new Result.";
%feature("docstring") Results::addStructureEnd "Closes the innermost open structure at endPos. Returns the new Result; fails when no structure is open.";
%feature("docstring") Results::addElement "Adds element, length bytes long, with the repeat index iteration and its value after the last result. Returns the new Result.";
%feature("docstring") Results::addElementBits "Adds element, length bits long, with the repeat index iteration and its value after the last result. Returns the new Result.";
%feature("docstring") Results::cut "Removes result and every result after it from the list; with None (Lua nil), all of them. Returns nothing; fails for a result of another list.";
%feature("docstring") Results::getLastResult "The last result of the list, or its root when it is empty. Returns a Result.";
%feature("docstring") Results::getPrevResult "The result before result. Returns a Result, or nothing at the start.";
%feature("docstring") Results::getResultByName "The last result named name, searching backwards from the end. Returns a Result, or nothing when none has that name.";
%feature("docstring") Results::getRootResult "The root result of the list, the one that holds all others. Returns a Result.";
%feature("docstring") Results::exportToFile "Writes the results to the file pszFileName as text (EXPORT_RESULTS_FORMAT_TEXT) or XML (EXPORT_RESULTS_FORMAT_XML). Returns nothing; another format fails before a file is made, and so does a file that cannot be written.";

%feature("docstring") Result "One result: a structure start or end, an element with its value, or a mask. Made with Result(hResults); the results of a list are borrowed from it.";
%feature("docstring") Result::getValue "The value read for the result. Returns a Value, or nothing.";
%feature("docstring") Result::getMask "The mask of a mask result. Returns a Mask, or nothing.";
%feature("docstring") Result::getByteView "The byte view over the mapped bytes. Returns a ByteView, or nothing.";
%feature("docstring") Result::getLevel "The depth of the result in the tree (the root is 0). Returns an integer.";
%feature("docstring") Result::getIteration "The repeat index of the result (0 for the first occurrence). Returns an integer.";
%feature("docstring") Result::getStartBytePos "The position of the result's first byte. Returns an integer.";
%feature("docstring") Result::getStartBitPos "The position of the result's first bit. Returns an integer.";
%feature("docstring") Result::getByteLength "The length of the result in bytes. Returns an integer.";
%feature("docstring") Result::getBitLength "The length of the result in bits. Returns an integer.";
%feature("docstring") Result::getName "The result's name, or nothing. Returns a string.";
%feature("docstring") Result::getStructure "The structure of a structure start or end. Returns a Structure, or nothing.";
%feature("docstring") Result::getElement "The element of an element result. Returns an Element, or nothing.";
%feature("docstring") Result::update "Writes value into the mapped bytes in place of the result's value. Returns nothing; fails for a value of another type than the one read.";
%feature("docstring") Result::getType "The kind of result: one of the RESULT_ constants. Returns an integer.";
%feature("docstring") Result::getStringRepresentation "The result's value as the results view shows it. Returns a string.";
%feature("docstring") Result::__str__ "The text Result. Returns a string.";

%feature("docstring") StructureMapper "Maps a grammar onto the bytes of a byte array and collects the results. Made with StructureMapper(pGrammar, pByteArray, pLogSrc); a script element finds the running one as currentMapper, whose methods fail once its mapping has ended. Positions and sizes count bytes unless the method name ends in Bits.";
%feature("docstring") StructureMapper::mapStructure "Maps pStructure at the current position. Returns the number of bytes mapped; fails when the mapping fails or is cancelled.";
%feature("docstring") StructureMapper::mapStructureAtPosition "Maps pStructure on the llSize bytes at llPos. Returns the number of bytes mapped; fails when the mapping fails or is cancelled.";
%feature("docstring") StructureMapper::mapElementWithSize "Maps pElement at the current position within at most maxSize bytes. Returns the number of bytes mapped.";
%feature("docstring") StructureMapper::mapElementWithSizeBits "Maps pElement at the current position within at most maxSizeBits bits. Returns the number of bits mapped.";
%feature("docstring") StructureMapper::setDynamicEndianness "Sets the byte order eEndian in which numbers of dynamic byte order (ENDIAN_TYPE_DYNAMIC) are read. Returns nothing.";
%feature("docstring") StructureMapper::getDynamicEndianness "The byte order in which numbers of dynamic byte order are read, an ENDIAN_TYPE constant. Returns an integer.";
%feature("docstring") StructureMapper::getCurrentByteArray "The byte array being mapped. Returns a ByteArray.";
%feature("docstring") StructureMapper::getCurrentByteView "The byte view over the byte array being mapped. Returns a ByteView.";
%feature("docstring") StructureMapper::getCurrentGrammar "The grammar being mapped. Returns a Grammar.";
%feature("docstring") StructureMapper::getCurrentLogSrc "The log source the mapping writes its messages to. Returns a LogSrc.";
%feature("docstring") StructureMapper::getCurrentResults "The results list the mapping fills. Returns a Results.";
%feature("docstring") StructureMapper::getCurrentStructure "The structure being mapped. Returns a Structure, or nothing.";
%feature("docstring") StructureMapper::getCurrentElement "The element being mapped. Returns an Element, or nothing.";
%feature("docstring") StructureMapper::getCurrentStructureElement "The same as getCurrentElement: the element being mapped. Returns an Element, or nothing.";
%feature("docstring") StructureMapper::getCurrentOffset "The current position of the mapping in bytes. Returns an integer.";
%feature("docstring") StructureMapper::setCurrentOffset "Moves the mapping to the byte position offset. Returns nothing; fails for a position out of range.";
%feature("docstring") StructureMapper::getCurrentRemainingSize "The number of bytes still available to the current structure. Returns an integer.";
%feature("docstring") StructureMapper::process "Maps the whole byte array, starting with the grammar's start structure. Returns the new Results, the caller's and the mapper's current results until the next process; a structure that does not match is logged and the results up to it are returned; fails when the grammar has no start structure.";
%feature("docstring") StructureMapper::dump "Maps the byte array and writes the results as text to the file pszOutputFile. Returns nothing; fails when the file cannot be written or the mapping fails.";
