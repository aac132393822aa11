// The OpenAPI 3 document of the JSON API, served as it stands. Kept beside
// the handlers it describes; a test checks it with a standard validator.

#include "service/http/api/json_api.h"

namespace kel::http {

// Returns a view over one static string literal, so the text lasts for the whole program, each
// call yields the same characters without building or copying anything, and a caller may keep the
// view for as long as it likes. The document sets the base path "/api/v1" and HTTP Basic as the
// default security for every operation. It describes three operations: POST "/messages" to queue
// messages, GET "/messages/{id}" for one message's status record, and GET "/openapi.json" for this
// text itself, each with its own error answers.
std::string_view OpenApiDocument() {
  // The raw literal with the "json" delimiter holds quotes, braces and the hex patterns unescaped,
  // and ends only at the closing sequence, so the JSON must never contain that sequence. The
  // Submission schema matches the translation in message_request.h: "text" is capped at 8191 like
  // kMaxApiText, "dcs" lies within 0 to 255, and "validity" is whole minutes from 1 or a string of
  // at most 49 characters. The hex pattern takes only pairs of digits, so "0A1" fails it and ""
  // passes. With additionalProperties false, any key not listed makes a submission invalid under
  // the schema.
  static constexpr std::string_view kDocument = R"json({
  "openapi": "3.0.3",
  "info": {
    "title": "Kel SMS/MMS Gateway JSON API",
    "version": "1.0.0",
    "description": "Submit short messages and follow their status. Log in with a web account (HTTP Basic); where the gateway runs with WebAuth off, requests are anonymous."
  },
  "servers": [{"url": "/api/v1"}],
  "security": [{"basic": []}],
  "paths": {
    "/messages": {
      "post": {
        "operationId": "submitMessages",
        "summary": "Queue a message for one or several recipients",
        "requestBody": {
          "required": true,
          "content": {
            "application/json": {"schema": {"$ref": "#/components/schemas/Submission"}}
          }
        },
        "responses": {
          "202": {
            "description": "Queued: one entry per recipient (and per segment of a long message)",
            "content": {
              "application/json": {"schema": {"$ref": "#/components/schemas/Queued"}}
            }
          },
          "400": {"$ref": "#/components/responses/Error"},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "403": {"$ref": "#/components/responses/Error"},
          "413": {"$ref": "#/components/responses/Error"},
          "415": {"$ref": "#/components/responses/Error"},
          "500": {"$ref": "#/components/responses/Error"}
        }
      }
    },
    "/messages/{id}": {
      "get": {
        "operationId": "getMessageStatus",
        "summary": "The status of one message submitted by the same account",
        "parameters": [
          {"name": "id", "in": "path", "required": true, "schema": {"type": "string"}}
        ],
        "responses": {
          "200": {
            "description": "The message's status record",
            "content": {
              "application/json": {"schema": {"$ref": "#/components/schemas/MessageStatus"}}
            }
          },
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "404": {"$ref": "#/components/responses/Error"}
        }
      }
    },
    "/openapi.json": {
      "get": {
        "operationId": "getOpenApiDocument",
        "summary": "This document",
        "responses": {
          "200": {
            "description": "The OpenAPI document",
            "content": {"application/json": {"schema": {"type": "object"}}}
          },
          "401": {"$ref": "#/components/responses/Unauthorized"}
        }
      }
    }
  },
  "components": {
    "securitySchemes": {
      "basic": {"type": "http", "scheme": "basic"}
    },
    "responses": {
      "Error": {
        "description": "The request was not carried out",
        "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}
      },
      "Unauthorized": {
        "description": "No valid login; the answer carries WWW-Authenticate",
        "headers": {
          "WWW-Authenticate": {"schema": {"type": "string"}}
        },
        "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}
      }
    },
    "schemas": {
      "Submission": {
        "type": "object",
        "required": ["to"],
        "additionalProperties": false,
        "properties": {
          "to": {
            "oneOf": [
              {"type": "string", "example": "+447700900123"},
              {"type": "array", "items": {"type": "string"}, "minItems": 1}
            ]
          },
          "text": {"type": "string", "maxLength": 8191, "description": "The text (UTF-8); give text or data"},
          "data": {"type": "string", "pattern": "^([0-9A-Fa-f]{2})*$", "description": "A binary body in hexadecimal"},
          "udh": {"type": "string", "pattern": "^([0-9A-Fa-f]{2})*$", "description": "User data header in hexadecimal, its length octet first"},
          "dcs": {"type": "integer", "minimum": 0, "maximum": 255},
          "from": {"type": "string", "description": "The sender: a number or up to 11 characters"},
          "validity": {"oneOf": [{"type": "integer", "minimum": 1}, {"type": "string", "maxLength": 49}]},
          "send_at": {"type": "string", "format": "date-time", "description": "Send no earlier than this time"},
          "route": {"type": "string", "description": "The SMSC route to use"},
          "reference": {"type": "string", "maxLength": 255, "description": "The application's own reference, kept with the status"},
          "receipt_url": {"type": "string", "format": "uri", "description": "Called with the status when the message reaches a final state"}
        }
      },
      "Queued": {
        "type": "object",
        "required": ["messages"],
        "properties": {
          "messages": {
            "type": "array",
            "items": {
              "type": "object",
              "required": ["id", "to", "status"],
              "properties": {
                "id": {"type": "string"},
                "to": {"type": "string"},
                "status": {"type": "string", "enum": ["queued"]}
              }
            }
          }
        }
      },
      "MessageStatus": {
        "type": "object",
        "required": ["id", "to", "status"],
        "properties": {
          "id": {"type": "string"},
          "to": {"type": "string"},
          "from": {"type": "string", "nullable": true},
          "status": {
            "type": "string",
            "enum": ["queued", "sent", "delivered", "undeliverable", "expired", "rejected", "failed"]
          },
          "smsc_message_id": {"type": "string", "nullable": true},
          "connection": {"type": "string", "nullable": true},
          "submitted_at": {"type": "string", "format": "date-time", "nullable": true},
          "sent_at": {"type": "string", "format": "date-time", "nullable": true},
          "done_at": {"type": "string", "format": "date-time", "nullable": true},
          "error": {"type": "string", "nullable": true},
          "reference": {"type": "string", "nullable": true}
        }
      },
      "Error": {
        "type": "object",
        "required": ["error"],
        "properties": {
          "error": {
            "type": "object",
            "required": ["code", "message"],
            "properties": {
              "code": {
                "type": "string",
                "enum": ["malformed_json", "invalid_number", "empty_text", "invalid_parameter", "unauthorized", "refused", "not_found", "method_not_allowed", "too_large", "unsupported_media_type", "not_queued", "internal_error"]
              },
              "message": {"type": "string"}
            }
          }
        }
      }
    }
  }
}
)json";
  // The Error schema's code enum includes the four ApiError codes of message_request.h and adds
  // the codes that only the handlers give, such as "unauthorized", "too_large" and "not_queued". A
  // submission's answer only ever lists "queued", while a status record may reach any of the seven
  // states. Its optional fields are nullable, so a record that has not yet been sent can report
  // null for "sent_at", "done_at" and "smsc_message_id" instead of leaving them out.
  return kDocument;
}

}  // namespace kel::http
