// Validates an OpenAPI document with the npm package @apidevtools/swagger-parser
// (a standard validator nobody here wrote): the document against the
// OpenAPI schema, and every $ref resolved.
//
//   node validate_openapi.js <document.json>
//
// Prints "VALID <title> <version>" and exits 0, or prints the problem and
// exits 1.
'use strict';

const SwaggerParser = require('@apidevtools/swagger-parser');

SwaggerParser.validate(process.argv[2])
    .then((api) => {
      console.log('VALID ' + api.info.title + ' ' + api.openapi);
    })
    .catch((err) => {
      console.log('INVALID ' + err.message);
      process.exit(1);
    });
