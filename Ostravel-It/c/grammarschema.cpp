// The grammar file schema. Every attribute is untyped text and optional
// except the required ones; no defaults, no enumerations. Attributes that the
// reader takes but the schema does not list draw a validation message and
// are read all the same. Every attribute the grammar writer writes is listed:
// a file the program saved reads without a message.
#include "grammarschema.h"

// Holds the XML Schema of grammar documents as one raw string, together with its byte length. The
// root `rero` wraps exactly one `grammar`, which carries an optional description, optional scripts
// and then at least one `structure`. A `structure` mixes field elements in any order and may
// contain further structures, so nesting has no fixed depth. The parts that several elements
// share, such as common attributes, lengths, value limits and fixed value lists, are named groups
// that the elements refer to, so a change in one group reaches every element that uses it.
const char GrammarSchemaText[] = R"XSD(<?xml version="1.0" encoding="UTF-8"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" elementFormDefault="qualified">

    <xs:attributeGroup name="elementBase">
        <xs:attribute name="name" use="required"/>
        <xs:attribute name="id"/>
        <xs:attribute name="disabled"/>
        <xs:attribute name="fillcolor"/>
        <xs:attribute name="strokecolor"/>
        <xs:attribute name="repeatmin"/>
        <xs:attribute name="repeatmax"/>
        <xs:attribute name="mustmatch"/>
        <xs:attribute name="unused"/>
    </xs:attributeGroup>

    <xs:attributeGroup name="valueAttributes">
        <xs:attribute name="minval"/>
        <xs:attribute name="maxval"/>
        <xs:attribute name="fixedval"/>
    </xs:attributeGroup>

    <xs:attributeGroup name="lengthAttributes">
        <xs:attribute name="length"/>
        <xs:attribute name="lengthunit"/>
    </xs:attributeGroup>

    <xs:element name="description" type="xs:string"/>

    <xs:element name="source">
        <xs:complexType mixed="true">
            <xs:attribute name="language"/>
        </xs:complexType>
    </xs:element>

    <xs:element name="script">
        <xs:complexType mixed="true">
            <xs:sequence>
                <xs:element ref="description" minOccurs="0"/>
                <xs:element ref="source" minOccurs="0"/>
            </xs:sequence>
            <xs:attribute name="id"/>
            <xs:attribute name="language"/>
            <xs:attribute name="name"/>
            <xs:attribute name="type"/>
        </xs:complexType>
    </xs:element>

    <xs:element name="scripts">
        <xs:complexType>
            <xs:sequence>
                <xs:element ref="script" minOccurs="0" maxOccurs="unbounded"/>
            </xs:sequence>
        </xs:complexType>
    </xs:element>

    <xs:element name="fixedvalue">
        <xs:complexType>
            <xs:sequence>
                <xs:element ref="description" minOccurs="0"/>
            </xs:sequence>
            <xs:attribute name="name"/>
            <xs:attribute name="value" use="required"/>
        </xs:complexType>
    </xs:element>

    <xs:element name="fixedvalues">
        <xs:complexType>
            <xs:sequence>
                <xs:element ref="fixedvalue" minOccurs="0" maxOccurs="unbounded"/>
            </xs:sequence>
        </xs:complexType>
    </xs:element>

    <xs:group name="fixedValueList">
        <xs:sequence>
            <xs:element ref="fixedvalue" minOccurs="0" maxOccurs="unbounded"/>
            <xs:element ref="fixedvalues" minOccurs="0"/>
        </xs:sequence>
    </xs:group>

    <xs:element name="mask">
        <xs:complexType>
            <xs:sequence>
                <xs:element ref="description" minOccurs="0"/>
                <xs:group ref="fixedValueList"/>
            </xs:sequence>
            <xs:attribute name="name"/>
            <xs:attribute name="fixedval"/>
            <xs:attribute name="value" use="required"/>
        </xs:complexType>
    </xs:element>

    <xs:element name="binary">
        <xs:complexType>
            <xs:sequence>
                <xs:element ref="description" minOccurs="0"/>
                <xs:group ref="fixedValueList"/>
                <xs:element ref="script" minOccurs="0"/>
            </xs:sequence>
            <xs:attributeGroup ref="elementBase"/>
            <xs:attributeGroup ref="lengthAttributes"/>
            <xs:attributeGroup ref="valueAttributes"/>
            <xs:attribute name="longname"/>
        </xs:complexType>
    </xs:element>

    <xs:element name="custom">
        <xs:complexType>
            <xs:sequence>
                <xs:element ref="description" minOccurs="0"/>
            </xs:sequence>
            <xs:attributeGroup ref="elementBase"/>
            <xs:attributeGroup ref="lengthAttributes"/>
            <xs:attribute name="script"/>
        </xs:complexType>
    </xs:element>

    <xs:element name="grammarref">
        <xs:complexType>
            <xs:sequence>
                <xs:element ref="description" minOccurs="0"/>
            </xs:sequence>
            <xs:attributeGroup ref="elementBase"/>
            <xs:attributeGroup ref="valueAttributes"/>
            <xs:attribute name="filename"/>
            <xs:attribute name="fileextension"/>
            <xs:attribute name="uti"/>
        </xs:complexType>
    </xs:element>

    <xs:element name="number">
        <xs:complexType>
            <xs:sequence>
                <xs:element ref="description" minOccurs="0"/>
                <xs:group ref="fixedValueList"/>
                <xs:element ref="mask" minOccurs="0" maxOccurs="unbounded"/>
                <xs:element ref="script" minOccurs="0"/>
            </xs:sequence>
            <xs:attributeGroup ref="elementBase"/>
            <xs:attributeGroup ref="lengthAttributes"/>
            <xs:attributeGroup ref="valueAttributes"/>
            <xs:attribute name="bytealignment"/>
            <xs:attribute name="display"/>
            <xs:attribute name="endian"/>
            <xs:attribute name="longname"/>
            <xs:attribute name="repeat"/>
            <xs:attribute name="signed"/>
            <xs:attribute name="type"/>
            <xs:attribute name="valueexpression"/>
        </xs:complexType>
    </xs:element>

    <xs:element name="offset">
        <xs:complexType>
            <xs:sequence>
                <xs:element ref="description" minOccurs="0"/>
                <xs:element ref="script" minOccurs="0"/>
            </xs:sequence>
            <xs:attributeGroup ref="elementBase"/>
            <xs:attributeGroup ref="lengthAttributes"/>
            <xs:attributeGroup ref="valueAttributes"/>
            <xs:attribute name="additional"/>
            <xs:attribute name="display"/>
            <xs:attribute name="endian"/>
            <xs:attribute name="follownullreference"/>
            <xs:attribute name="longname"/>
            <xs:attribute name="referenced-size"/>
            <xs:attribute name="references"/>
            <xs:attribute name="relative-to"/>
            <xs:attribute name="repeat"/>
            <xs:attribute name="valueexpression"/>
        </xs:complexType>
    </xs:element>

    <xs:element name="scriptelement">
        <xs:complexType>
            <xs:sequence>
                <xs:element ref="description" minOccurs="0"/>
                <xs:element ref="script" minOccurs="0"/>
            </xs:sequence>
            <xs:attributeGroup ref="elementBase"/>
            <xs:attributeGroup ref="valueAttributes"/>
        </xs:complexType>
    </xs:element>

    <xs:element name="string">
        <xs:complexType>
            <xs:sequence>
                <xs:element ref="description" minOccurs="0"/>
                <xs:group ref="fixedValueList"/>
                <xs:element ref="script" minOccurs="0"/>
            </xs:sequence>
            <xs:attributeGroup ref="elementBase"/>
            <xs:attributeGroup ref="lengthAttributes"/>
            <xs:attributeGroup ref="valueAttributes"/>
            <xs:attribute name="delimiter"/>
            <xs:attribute name="encoding"/>
            <xs:attribute name="longname"/>
            <xs:attribute name="type"/>
        </xs:complexType>
    </xs:element>

    <xs:element name="structref">
        <xs:complexType>
            <xs:sequence>
                <xs:element ref="description" minOccurs="0"/>
                <xs:element ref="script" minOccurs="0"/>
            </xs:sequence>
            <xs:attributeGroup ref="elementBase"/>
            <xs:attribute name="structure"/>
        </xs:complexType>
    </xs:element>

    <xs:element name="structure">
        <xs:complexType>
            <xs:sequence>
                <xs:element ref="description" minOccurs="0"/>
                <xs:choice minOccurs="0" maxOccurs="unbounded">
                    <xs:element ref="binary"/>
                    <xs:element ref="custom"/>
                    <xs:element ref="grammarref"/>
                    <xs:element ref="number"/>
                    <xs:element ref="offset"/>
                    <xs:element ref="scriptelement"/>
                    <xs:element ref="string"/>
                    <xs:element ref="structref"/>
                    <xs:element ref="structure"/>
                </xs:choice>
            </xs:sequence>
            <xs:attribute name="name" use="required"/>
            <xs:attribute name="id"/>
            <xs:attribute name="alignment"/>
            <xs:attribute name="consists-of"/>
            <xs:attribute name="debug"/>
            <xs:attribute name="disabled"/>
            <xs:attribute name="encoding"/>
            <xs:attribute name="endian"/>
            <xs:attribute name="extends"/>
            <xs:attribute name="fillcolor"/>
            <xs:attribute name="floating"/>
            <xs:attributeGroup ref="lengthAttributes"/>
            <xs:attribute name="lengthoffset"/>
            <xs:attribute name="longname"/>
            <xs:attribute name="order"/>
            <xs:attribute name="repeat"/>
            <xs:attribute name="repeatmax"/>
            <xs:attribute name="repeatmin"/>
            <xs:attribute name="signed"/>
            <xs:attribute name="strokecolor"/>
            <xs:attribute name="valueexpression"/>
        </xs:complexType>
    </xs:element>

    <xs:element name="grammar">
        <xs:complexType>
            <xs:sequence>
                <xs:element ref="description" minOccurs="0"/>
                <xs:element ref="scripts" minOccurs="0"/>
                <xs:element ref="structure" maxOccurs="unbounded"/>
            </xs:sequence>
            <xs:attribute name="name" use="required"/>
            <xs:attribute name="start" use="required"/>
            <xs:attribute name="author"/>
            <xs:attribute name="complete"/>
            <xs:attribute name="email"/>
            <xs:attribute name="fileextension"/>
            <xs:attribute name="uti"/>
        </xs:complexType>
    </xs:element>

    <xs:element name="rero">
        <xs:complexType>
            <xs:sequence>
                <xs:element ref="grammar"/>
            </xs:sequence>
            <xs:attribute name="version"/>
        </xs:complexType>
    </xs:element>
</xs:schema>
)XSD";

// Taken with sizeof, which works only here, where the array has its full size; through the header
// the array type is incomplete, so users need this constant. The subtraction drops the terminating
// zero that the compiler adds to the literal. The count is in bytes and follows edits of the text
// by itself. The definition must stay below the text, and like the text it gets its external
// linkage from the header, since a const at file level would otherwise be local to this file.
const size_t GrammarSchemaLength = sizeof(GrammarSchemaText) - 1;
